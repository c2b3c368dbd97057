#pragma once

// Test helper: a custom operator that runs test code on the runtime's own worker threads, the
// threads a session's intra-op pool started. Domain "corvane.test", operator "OnWorkers" (the
// model "on_workers.onnx" of tools/models): input "x" FLOAT, output "y" FLOAT, a copy of x. Its
// kernel first calls the callback for the indices 0 .. count-1 through the session's intra-op
// thread pool (the runtime's ParallelFor), so some indices run on the calling thread and some
// on workers, as the pool hands them out.

#include <cstddef>
#include <memory>

#include <onnxruntime_cxx_api.h>

namespace testsupport {

class OnWorkersOp
{
public:
    using Callback = void (*)(std::size_t index, void *context);

    OnWorkersOp(Callback callback, void *context, std::size_t count);
    ~OnWorkersOp();
    OnWorkersOp(const OnWorkersOp &) = delete;
    OnWorkersOp &operator=(const OnWorkersOp &) = delete;

    // Makes the operator known to sessions made with `options`. This object must outlive them.
    void addTo(Ort::SessionOptions &options);

    static constexpr const char *kModelFile = "on_workers.onnx";

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace testsupport
