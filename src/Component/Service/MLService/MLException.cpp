/*
 * Each class's raise() throws a copy of its own class, and clone() returns a new heap copy that
 * the caller owns and must delete. OnnxEnvInitializationFailed and SessionCreateFailed do not
 * override what(), so they report "MLException". Only MLInferenceException stores data: an error
 * code and a message, given directly or taken from an Ort::Exception.
 */
#include "Component/Service/MLService/MLException.h"

#include <onnxruntime_cxx_api.h>

MLException::~MLException() = default;

const char *MLException::what() const noexcept
{
    return "MLException";
}

void MLException::raise() const
{
    throw *this;
}

MLException *MLException::clone() const
{
    return new MLException(*this);
}

namespace MLOnnxUtils {

OnnxEnvInitializationFailed::~OnnxEnvInitializationFailed() = default;

void OnnxEnvInitializationFailed::raise() const
{
    throw *this;
}

OnnxEnvInitializationFailed *OnnxEnvInitializationFailed::clone() const
{
    return new OnnxEnvInitializationFailed(*this);
}

SessionCreateFailed::~SessionCreateFailed() = default;

void SessionCreateFailed::raise() const
{
    throw *this;
}

SessionCreateFailed *SessionCreateFailed::clone() const
{
    return new SessionCreateFailed(*this);
}

}  // namespace MLOnnxUtils

MLInferenceException::MLInferenceException(int code, const QString &message)
    : m_code(code), m_message(message)
{
}

// The runtime's error enum becomes a plain int, and its text is decoded as UTF-8, so non-ASCII
// messages keep their characters.
MLInferenceException::MLInferenceException(const Ort::Exception &exception)
    : m_code(static_cast<int>(exception.GetOrtErrorCode())),
      m_message(QString::fromUtf8(exception.what()))
{
}

MLInferenceException::~MLInferenceException() = default;

const char *MLInferenceException::what() const noexcept
{
    return "MLInferenceException";
}

void MLInferenceException::raise() const
{
    throw *this;
}

MLInferenceException *MLInferenceException::clone() const
{
    return new MLInferenceException(*this);
}

int MLInferenceException::code() const
{
    return m_code;
}

QString MLInferenceException::message() const
{
    return m_message;
}
