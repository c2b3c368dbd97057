#pragma once

#include <QException>
#include <QString>

namespace Ort {
struct Exception;
}

// The inference backend's exceptions. `what` is a fixed class name and nothing more: the
// details of a failure (runtime code and message, model path) are logged where it is thrown.
// raise() and clone() keep the dynamic type, so a copy made through a base reference is still
// the class that was thrown.
class MLException : public QException
{
public:
    MLException() = default;
    MLException(const MLException &other) = default;
    ~MLException() override;

    const char *what() const noexcept override;
    void raise() const override;
    MLException *clone() const override;
};

namespace MLOnnxUtils {

// The runtime environment could not be made (or the runtime lacks API version 22).
class OnnxEnvInitializationFailed : public MLException
{
public:
    OnnxEnvInitializationFailed() = default;
    OnnxEnvInitializationFailed(const OnnxEnvInitializationFailed &other) = default;
    ~OnnxEnvInitializationFailed() override;

    void raise() const override;
    OnnxEnvInitializationFailed *clone() const override;
};

// A model session or its options could not be made.
class SessionCreateFailed : public MLException
{
public:
    SessionCreateFailed() = default;
    SessionCreateFailed(const SessionCreateFailed &other) = default;
    ~SessionCreateFailed() override;

    void raise() const override;
    SessionCreateFailed *clone() const override;
};

}  // namespace MLOnnxUtils

// A run failed inside the runtime: carries the runtime's error code and message.
class MLInferenceException : public MLException
{
public:
    MLInferenceException(int code, const QString &message);
    explicit MLInferenceException(const Ort::Exception &exception);
    MLInferenceException(const MLInferenceException &other) = default;
    ~MLInferenceException() override;

    const char *what() const noexcept override;
    void raise() const override;
    MLInferenceException *clone() const override;

    int code() const;
    QString message() const;

private:
    int m_code;
    QString m_message;
};
