#include "Corvalen.h"

#include <cstdio>
#include <iostream>
#include <memory>

#include "../leanobj/LeanOBJ.h"

#if defined(_WIN32)
#include <windows.h>

// Nothing to set up or tear down per process or thread: the C++ runtime
// constructs and destroys the line store around this.
BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
#endif

extern "C" {

float CORVALEN_CALL Version() { return corvalen::kVersion; }

float CORVALEN_CALL FileDelete(const char* path) {
  if (path == nullptr) return corvalen::kDeleteFailed;
  return std::remove(path) == 0 ? corvalen::kSuccess : corvalen::kDeleteFailed;
}

float CORVALEN_CALL ScaleOBJModel(const char* in_path, double scale,
                                  const char* out_path) {
  // Narrowed once, to nearest (ties to even); all later arithmetic is float.
  const float factor = static_cast<float>(scale);
  // Nothing may escape into the host: a failure is only ever a result code.
  try {
    if (!LeanReadOBJ(in_path, factor)) return corvalen::kInputFailed;
  } catch (...) {
    inOBJ.clear();
    return corvalen::kInputFailed;
  }
  try {
    if (!LeanWriteOBJ(out_path)) return corvalen::kOutputFailed;
  } catch (...) {
    inOBJ.clear();
    return corvalen::kOutputFailed;
  }
  return corvalen::kSuccess;
}

}  // extern "C"

#if !defined(_WIN32)
void Corvalen::HelloWorld(const char* text) {
  const auto greeter = std::make_unique<CorvalenPriv>();
  greeter->HelloWorldPriv(text);
}

void CorvalenPriv::HelloWorldPriv(const char* text) {
  if (text != nullptr) std::cout << text;
  std::cout << std::endl;
}
#endif
