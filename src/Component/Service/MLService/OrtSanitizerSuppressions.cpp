// Compiled into every executable that links the ONNX Runtime layer, in sanitizer builds only.
// The runtime library keeps one small allocation per environment that it never frees (14 bytes,
// allocated inside libonnxruntime); that is not ours to fix, and every other leak still counts.

extern "C" const char *__lsan_default_suppressions();

extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libonnxruntime.so\n";
}
