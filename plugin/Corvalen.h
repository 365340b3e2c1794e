// The routines a host application loads from the Corvalen library by name.
// Plain C names, cdecl, a single-precision result as the only report.
#pragma once

#if defined(_WIN32)
#define CORVALEN_API
#define CORVALEN_CALL __cdecl
#else
#define CORVALEN_API __attribute__((visibility("default")))
#if defined(__i386__)
#define CORVALEN_CALL __attribute__((cdecl))
#else
#define CORVALEN_CALL
#endif
#endif

extern "C" {

// 1.3 (as a float: bits 0x3FA66666).
CORVALEN_API float CORVALEN_CALL Version();

// Deletes the file at `path`: 0 when deleted, -1 otherwise (null included).
CORVALEN_API float CORVALEN_CALL FileDelete(const char* path);

// Rescales the OBJ model at `in_path` by `scale` into `out_path`:
// 0 written, -1 input not read (output untouched), -2 output not written.
CORVALEN_API float CORVALEN_CALL ScaleOBJModel(const char* in_path,
                                               double scale,
                                               const char* out_path);

}  // extern "C"

namespace corvalen {
// The plug-in results, exactly.
inline constexpr float kSuccess = 0.0f;
inline constexpr float kDeleteFailed = -1.0f;
inline constexpr float kInputFailed = -1.0f;
inline constexpr float kOutputFailed = -2.0f;
inline constexpr float kVersion = 1.3f;
}  // namespace corvalen

#if !defined(_WIN32)
// Greeting: writes a text and a line end to standard output.
class CORVALEN_API Corvalen {
 public:
  void HelloWorld(const char* text);
};

class __attribute__((visibility("hidden"))) CorvalenPriv {
 public:
  void HelloWorldPriv(const char* text);
};
#endif
