/*
 * Each family member built by members() is checked through an MLException reference. raise() must
 * throw the concrete class, which can be caught as std::exception, QException and MLException.
 * clone() must return a separate object of that class with the same what() text.
 * MLInferenceException must keep a runtime exception's code and message through both clone and
 * raise.
 */
#include "Component/Service/MLService/MLException.h"

#include <memory>
#include <typeinfo>

#include <onnxruntime_cxx_api.h>

#include <gtest/gtest.h>

namespace {

// Every member of the family, as the object and as the text its handler reads.
struct Member
{
    const char *name;
    std::shared_ptr<MLException> object;
    const char *what;
};

// Builds fresh objects on every call. The two MLOnnxUtils classes expect "MLException" because
// they inherit what() unchanged.
std::vector<Member> members()
{
    return {
        {"MLException", std::make_shared<MLException>(), "MLException"},
        {"OnnxEnvInitializationFailed",
         std::make_shared<MLOnnxUtils::OnnxEnvInitializationFailed>(), "MLException"},
        {"SessionCreateFailed", std::make_shared<MLOnnxUtils::SessionCreateFailed>(),
         "MLException"},
        {"MLInferenceException", std::make_shared<MLInferenceException>(6, QStringLiteral("boom")),
         "MLInferenceException"},
    };
}

TEST(MLException, RaiseThrowsTheDynamicTypeCaughtAsEveryBase)
{
    for (const Member &m : members()) {
        const MLException &base = *m.object;
        try {
            base.raise();
            ADD_FAILURE() << m.name << " did not throw";
        } catch (const std::exception &e) {
            EXPECT_STREQ(e.what(), m.what) << m.name;
            // typeid of a polymorphic reference gives the dynamic type, so a sliced base copy
            // thrown by raise() would fail here.
            EXPECT_EQ(typeid(e), typeid(base)) << m.name;
            EXPECT_NE(dynamic_cast<const QException *>(&e), nullptr) << m.name;
            EXPECT_NE(dynamic_cast<const MLException *>(&e), nullptr) << m.name;
        }
    }
}

TEST(MLException, CloneKeepsTheDynamicTypeAndTheText)
{
    for (const Member &m : members()) {
        const MLException &base = *m.object;
        std::unique_ptr<MLException> copy(base.clone());
        ASSERT_NE(copy, nullptr) << m.name;
        EXPECT_NE(copy.get(), &base) << m.name;
        const MLException &copied = *copy;
        EXPECT_EQ(typeid(copied), typeid(base)) << m.name;
        EXPECT_STREQ(copy->what(), m.what) << m.name;
    }
}

TEST(MLException, SubclassRaisedThroughBaseIsCaughtAsItself)
{
    std::unique_ptr<MLException> held = std::make_unique<MLOnnxUtils::SessionCreateFailed>();
    EXPECT_THROW(held->raise(), MLOnnxUtils::SessionCreateFailed);
    // The copy is held as a QException to show that the override still throws SessionCreateFailed
    // when reached through the outermost base.
    std::unique_ptr<QException> clone(held->clone());
    EXPECT_THROW(clone->raise(), MLOnnxUtils::SessionCreateFailed);
}

TEST(MLInferenceException, KeepsTheRuntimeCodeAndMessage)
{
    // The umlaut and the quotes check that the UTF-8 decoding keeps the runtime's text exactly.
    const Ort::Exception runtime(std::string("Größe \"x\" invalid"), ORT_INVALID_ARGUMENT);
    const MLInferenceException e(runtime);
    // The expected 2 is ORT_INVALID_ARGUMENT's value in the runtime's error enum, stored as an
    // int.
    EXPECT_EQ(e.code(), 2);
    EXPECT_EQ(e.message(), QStringLiteral(u"Größe \"x\" invalid"));
    EXPECT_STREQ(e.what(), "MLInferenceException");

    std::unique_ptr<MLException> copy(e.clone());
    const auto *inference = dynamic_cast<MLInferenceException *>(copy.get());
    ASSERT_NE(inference, nullptr);
    EXPECT_EQ(inference->code(), 2);
    EXPECT_EQ(inference->message(), e.message());

    try {
        e.raise();
        ADD_FAILURE() << "raise did not throw";
    } catch (const MLInferenceException &thrown) {
        EXPECT_EQ(thrown.code(), 2);
        EXPECT_EQ(thrown.message(), e.message());
    }
}

}  // namespace
