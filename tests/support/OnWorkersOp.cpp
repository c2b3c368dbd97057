/*
 * Builds a float operator with one input and one output. Its kernel first hands the callback to
 * the session's intra-op pool and then copies its input to its output. The callback, its context
 * and the index count travel together as one Work value: from the constructor into Impl, then into
 * Op, then into each Kernel that Op creates. addTo registers the operator's domain with session
 * options, so the OnWorkersOp must exist before any session built from those options and must
 * outlive it.
 */
#include "OnWorkersOp.h"

#include <cstring>
#include <vector>

namespace testsupport {

namespace {

struct Work
{
    OnWorkersOp::Callback callback;
    void *context;
    std::size_t count;
};

// Adapts the pool's plain function-pointer interface to the stored callback: the Work value comes
// back through the untyped pointer.
void runOne(void *raw, std::size_t index)
{
    const auto *work = static_cast<const Work *>(raw);
    work->callback(index, work->context);
}

void *dataOf(const OrtValue *value)
{
    void *data = nullptr;
    Ort::ThrowOnError(Ort::GetApi().GetTensorMutableData(const_cast<OrtValue *>(value), &data));
    return data;
}

struct Kernel
{
    Work work;

    void Compute(OrtKernelContext *raw)
    {
        Ort::KernelContext context(raw);
        // One index per batch: each is a task the pool can give to any of its threads.
        context.ParallelFor(&runOne, work.count, work.count, &work);

        const Ort::ConstValue input = context.GetInput(0);
        const Ort::TensorTypeAndShapeInfo info = input.GetTensorTypeAndShapeInfo();
        const std::vector<int64_t> shape = info.GetShape();
        Ort::UnownedValue output = context.GetOutput(0, shape);
        const std::size_t count = info.GetElementCount();
        // An empty tensor is not copied, so the data pointer of a zero-element tensor is never
        // used.
        if (count > 0) {
            std::memcpy(dataOf(output), dataOf(input), count * sizeof(float));
        }
    }
};

struct Op : Ort::CustomOpBase<Op, Kernel>
{
    explicit Op(const Work &w) : work(w) {}

    void *CreateKernel(const OrtApi &, const OrtKernelInfo *) const { return new Kernel{work}; }
    const char *GetName() const { return "OnWorkers"; }
    std::size_t GetInputTypeCount() const { return 1; }
    ONNXTensorElementDataType GetInputType(std::size_t) const
    {
        return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
    }
    std::size_t GetOutputTypeCount() const { return 1; }
    ONNXTensorElementDataType GetOutputType(std::size_t) const
    {
        return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
    }

    Work work;
};

}  // namespace

struct OnWorkersOp::Impl
{
    // `op` is declared before `domain`, so the domain that holds op's address is destroyed first.
    explicit Impl(const Work &work) : op(work) { domain.Add(&op); }

    Op op;
    Ort::CustomOpDomain domain{"corvane.test"};
};

OnWorkersOp::OnWorkersOp(Callback callback, void *context, std::size_t count)
    : m_impl(std::make_unique<Impl>(Work{callback, context, count}))
{
}

OnWorkersOp::~OnWorkersOp() = default;

void OnWorkersOp::addTo(Ort::SessionOptions &options)
{
    options.Add(m_impl->domain);
}

}  // namespace testsupport
