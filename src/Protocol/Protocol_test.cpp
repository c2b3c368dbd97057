/*
 * Pins the generated protobuf classes to exact behaviour through two parameterized tables. One
 * table lists encodings: each case builds a message lazily and its serialization must equal a
 * fixed byte list. The other lists decodings: each input must parse or be refused as a whole, and
 * a parsed message is then checked. Byte strings are compared through hex, so a failure shows
 * readable bytes. Direct tests then cover invalid UTF-8 reporting, oneof replacement and copying.
 */
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "Corvane.pb.h"

namespace {

using Bytes = std::string;

// Each int is cast to char, so values above 127 become the matching raw byte.
Bytes bytes(std::initializer_list<int> values)
{
    Bytes out;
    for (int v : values) {
        out.push_back(static_cast<char>(v));
    }
    return out;
}

// Two lowercase hex digits and a space per byte, for example {0x1A, 0xFF} gives "1a ff ".
std::string hex(const Bytes &b)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : b) {
        out += digits[c >> 4];
        out += digits[c & 15];
        out += ' ';
    }
    return out;
}

// encode is a callable run inside the test body, so any EXPECT failing in serialized is reported
// against that case.
struct EncodeCase
{
    const char *name;
    std::function<Bytes()> encode;
    Bytes expected;
};

// gtest calls this to print a case's parameter, so failures show the case name instead of a raw
// dump of the struct.
void PrintTo(const EncodeCase &c, std::ostream *os)
{
    *os << c.name;
}

template <typename Message>
Bytes serialized(const Message &m)
{
    // The buffer starts non-empty, so the expected bytes also prove that SerializeToString
    // replaces the content instead of appending to it.
    Bytes out = "garbage that must be replaced";
    EXPECT_TRUE(m.SerializeToString(&out));
    return out;
}

class ProtocolEncoding : public ::testing::TestWithParam<EncodeCase>
{
};

TEST_P(ProtocolEncoding, WritesTheExactBytes)
{
    const EncodeCase &c = GetParam();
    EXPECT_EQ(hex(c.encode()), hex(c.expected)) << c.name;
}

// The name callback turns each case's name into the test name.
INSTANTIATE_TEST_SUITE_P(
    Table, ProtocolEncoding,
    ::testing::Values(EncodeCase{"EmptyCorvaneMessage",
                                 [] { return serialized(corvane::CorvaneMessage()); }, Bytes()},
                      EncodeCase{"DefaultControlResponsePayload",
                                 [] {
                                     corvane::CorvaneMessage m;
                                     // Calling the mutable accessor alone selects that oneof
                                     // member, so an empty submessage is written, unlike the empty
                                     // outer message, which gives no bytes.
                                     m.mutable_control_response();
                                     return serialized(m);
                                 },
                                 bytes({0x22, 0x00})},
                      EncodeCase{"DefaultInferenceResponsePayload",
                                 [] {
                                     corvane::CorvaneMessage m;
                                     m.mutable_inference_response();
                                     return serialized(m);
                                 },
                                 bytes({0x12, 0x00})},
                      EncodeCase{"ControlResponseIdAndSuccess",
                                 [] {
                                     corvane::ControlResponse r;
                                     r.set_request_id(5);
                                     r.set_success(true);
                                     return serialized(r);
                                 },
                                 bytes({0x08, 0x05, 0x10, 0x01})},
                      EncodeCase{"ControlResponseInsideCorvaneMessage",
                                 [] {
                                     corvane::CorvaneMessage m;
                                     m.mutable_control_response()->set_request_id(5);
                                     m.mutable_control_response()->set_success(true);
                                     return serialized(m);
                                 },
                                 bytes({0x22, 0x04, 0x08, 0x05, 0x10, 0x01})},
                      EncodeCase{"PackedShapeOnly",
                                 [] {
                                     corvane::TensorRef t;
                                     t.add_shape(1);
                                     t.add_shape(80);
                                     return serialized(t);
                                 },
                                 bytes({0x1A, 0x02, 0x01, 0x50})},
                      EncodeCase{"AbiVersionOneZeroZero",
                                 [] {
                                     corvane::AbiVersionProto v;
                                     v.set_major(1);
                                     return serialized(v);
                                 },
                                 bytes({0x08, 0x01})},
                      EncodeCase{"OutputNeverTouched",
                                 [] {
                                     corvane::InferenceResponse r;
                                     r.set_success(true);
                                     return serialized(r);
                                 },
                                 bytes({0x10, 0x01})},
                      EncodeCase{"OutputCreatedEmpty",
                                 [] {
                                     corvane::InferenceResponse r;
                                     r.set_success(true);
                                     // Only the mutable_output call differs from
                                     // OutputNeverTouched, so the extra bytes show that merely
                                     // creating the submessage makes it present on the wire.
                                     r.mutable_output();
                                     return serialized(r);
                                 },
                                 bytes({0x10, 0x01, 0x22, 0x00})},
                      EncodeCase{"NegativeEnumTakesTenBytes",
                                 [] {
                                     corvane::LogMessage l;
                                     // -1 is stored through a cast; a negative enum value is
                                     // sign-extended to 64 bits as a varint, hence the ten value
                                     // bytes after the tag.
                                     l.set_level(static_cast<corvane::LogLevel>(-1));
                                     return serialized(l);
                                 },
                                 bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                        0x01})},
                      EncodeCase{"ResponseFieldNumbersDiffer",
                                 [] {
                                     corvane::CorvaneMessage m;
                                     m.mutable_inference_response()->add_async_messages();
                                     corvane::CorvaneMessage c;
                                     c.mutable_control_response()->add_async_messages();
                                     // The two serializations are joined into one string, so a
                                     // single comparison checks both responses side by side.
                                     return serialized(m) + serialized(c);
                                 },
                                 bytes({0x12, 0x02, 0x2A, 0x00, 0x22, 0x02, 0x22, 0x00})}),
    [](const ::testing::TestParamInfo<EncodeCase> &info) { return info.param.name; });

// ok is the expected result of the parse; check may be null and is used only when the parse
// succeeds.
struct DecodeCase
{
    const char *name;
    Bytes input;
    bool ok;
    std::function<void(const corvane::CorvaneMessage &)> check;
};

void PrintTo(const DecodeCase &c, std::ostream *os)
{
    *os << c.name;
}

class ProtocolDecoding : public ::testing::TestWithParam<DecodeCase>
{
};

TEST_P(ProtocolDecoding, AcceptsOrRefusesTheWholeMessage)
{
    const DecodeCase &c = GetParam();
    corvane::CorvaneMessage m;
    ::testing::internal::CaptureStderr();
    const bool ok = m.ParseFromArray(c.input.data(), static_cast<int>(c.input.size()));
    ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(ok, c.ok) << c.name;
    // A refused input has no state worth checking, so check runs only on success.
    if (ok && c.check) {
        c.check(m);
    }
}

// A control request (field 3) with request id 7 and the given tail of ControlRequest fields.
Bytes controlRequest(const Bytes &tail)
{
    // The length is written as one byte, which is a valid varint only while the body stays under
    // 128 bytes.
    Bytes body = bytes({0x08, 0x07}) + tail;
    return bytes({0x1A, static_cast<int>(body.size())}) + body;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProtocolDecoding,
    ::testing::Values(
        DecodeCase{"EmptyInputHasNoPayload", Bytes(), true,
                   [](const corvane::CorvaneMessage &m) {
                       // Zero bytes is a valid message with every field at its default, so the
                       // parse succeeds with no payload selected.
                       EXPECT_EQ(m.payload_case(), corvane::CorvaneMessage::PAYLOAD_NOT_SET);
                   }},
        DecodeCase{"UnknownCommandValueIsKept", controlRequest(bytes({0x10, 99})), true,
                   [](const corvane::CorvaneMessage &m) {
                       // payload_case is compared to the raw field number, which the generated
                       // case enum uses as its values.
                       ASSERT_EQ(m.payload_case(), 3);
                       // A value outside the enum's named constants survives the parse instead of
                       // being dropped.
                       EXPECT_EQ(static_cast<int>(m.control_request().command()), 99);
                   }},
        DecodeCase{"UnknownInferenceMethodIsKept", bytes({0x0A, 0x02, 0x10, 0x07}), true,
                   [](const corvane::CorvaneMessage &m) {
                       ASSERT_EQ(m.payload_case(), 1);
                       EXPECT_EQ(static_cast<int>(m.inference_request().method()), 7);
                   }},
        DecodeCase{"UnknownFieldIsSkipped", controlRequest(bytes({0x48, 0x01, 0x10, 0x05})), true,
                   [](const corvane::CorvaneMessage &m) {
                       // The unknown field sits before the command, so this shows that skipping it
                       // leaves the later field still read.
                       ASSERT_EQ(m.payload_case(), 3);
                       EXPECT_EQ(m.control_request().request_id(), 7u);
                       EXPECT_EQ(m.control_request().command(), corvane::CONTROL_HEARTBEAT);
                   }},
        DecodeCase{"LaterOneofMemberReplacesEarlier",
                   controlRequest(bytes({0x10, 0x01})) + bytes({0x0A, 0x02, 0x08, 0x09}), true,
                   [](const corvane::CorvaneMessage &m) {
                       // The inference request comes second on the wire and wins; the earlier
                       // control request is cleared, so it reads back with defaults.
                       ASSERT_EQ(m.payload_case(), 1);
                       EXPECT_EQ(m.inference_request().request_id(), 9u);
                       EXPECT_EQ(m.control_request().request_id(), 0u);
                   }},
        DecodeCase{"InferenceResponseFromHostDecodes", bytes({0x12, 0x00}), true,
                   [](const corvane::CorvaneMessage &m) { EXPECT_EQ(m.payload_case(), 2); }},
        DecodeCase{"ControlResponseFromHostDecodes", bytes({0x22, 0x00}), true,
                   [](const corvane::CorvaneMessage &m) { EXPECT_EQ(m.payload_case(), 4); }},
        DecodeCase{"UnpackedShapeIsAccepted",
                   // inference_request { inputs { tensor { shape: 1 shape: 80 } } }
                   bytes({0x0A, 0x08, 0x1A, 0x06, 0x12, 0x04, 0x18, 0x01, 0x18, 0x50}), true,
                   [](const corvane::CorvaneMessage &m) {
                       // The shape values arrive unpacked, one tag per element, and are still
                       // accepted into the repeated field.
                       ASSERT_EQ(m.inference_request().inputs_size(), 1);
                       const auto &t = m.inference_request().inputs(0).tensor();
                       ASSERT_EQ(t.shape_size(), 2);
                       EXPECT_EQ(t.shape(0), 1);
                       EXPECT_EQ(t.shape(1), 80);
                   }},
        DecodeCase{"BadUtf8InUnreadNameFailsTheWhole",
                   // inference_request { request_id: 1 inputs { name: "\xFF" } }
                   bytes({0x0A, 0x07, 0x08, 0x01, 0x1A, 0x03, 0x0A, 0x01, 0xFF}), false, nullptr},
        DecodeCase{"BadUtf8InClientIdentifierFailsTheWhole",
                   controlRequest(bytes({0x22, 0x03, 0x12, 0x01, 0xC3})), false, nullptr},
        DecodeCase{"InputEndingInsideAFieldFails", bytes({0x0A, 0x05, 0x08}), false, nullptr},
        DecodeCase{"InvalidWireTypeFails", bytes({0x0F}), false, nullptr}),
    [](const ::testing::TestParamInfo<DecodeCase> &info) { return info.param.name; });

TEST(Protocol, BadUtf8IsStillEncodedAndReportedOnStandardError)
{
    corvane::LogMessage l;
    // The explicit length 2 keeps the 0xFF byte inside the string.
    l.set_source_file(std::string("a\xFF", 2));
    ::testing::internal::CaptureStderr();
    std::string out;
    EXPECT_TRUE(l.SerializeToString(&out));
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Serializing does not refuse the bad string: the bytes go out unchanged and only an error
    // naming the field is logged.
    EXPECT_EQ(hex(out), hex(bytes({0x1A, 0x02, 'a', 0xFF})));
    EXPECT_NE(err.find("corvane.LogMessage.source_file"), std::string::npos) << err;
    EXPECT_NE(err.find("serializing"), std::string::npos) << err;

    corvane::LogMessage back;
    ::testing::internal::CaptureStderr();
    // Parsing those same bytes fails, so this encoder can produce output that its own decoder
    // rejects.
    EXPECT_FALSE(back.ParseFromString(out));
    const std::string parseErr = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(parseErr.find("parsing"), std::string::npos) << parseErr;
}

TEST(Protocol, MutableOneofAccessorReplacesTheOtherMember)
{
    corvane::CorvaneMessage m;
    m.mutable_control_response()->set_request_id(3);
    corvane::InferenceResponse *r = m.mutable_inference_response();
    EXPECT_EQ(m.payload_case(), corvane::CorvaneMessage::kInferenceResponse);
    EXPECT_EQ(r->request_id(), 0u);
    // Once another member is selected, the old accessor returns the shared default instance, not
    // the earlier object.
    EXPECT_EQ(&m.control_response(), &corvane::ControlResponse::default_instance());
    m.clear_payload();
    EXPECT_EQ(m.payload_case(), corvane::CorvaneMessage::PAYLOAD_NOT_SET);
}

TEST(Protocol, CopyIsDeepAndSelfCopyChangesNothing)
{
    corvane::RunnerAsyncMessage a;
    a.mutable_log()->set_message("hello");
    corvane::RunnerAsyncMessage b(a);
    a.mutable_log()->set_message("changed");
    EXPECT_EQ(b.log().message(), "hello");
    // Copying a message onto itself must leave its content unchanged.
    b.CopyFrom(b);
    EXPECT_EQ(b.log().message(), "hello");
    // Derivation from the full Message class, not just MessageLite, keeps reflection and the debug
    // printing that comes with it.
    static_assert(std::is_base_of_v<google::protobuf::Message, corvane::CorvaneMessage>);
}

}  // namespace
