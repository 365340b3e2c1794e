// The libc++ build settings of Apple's system C++ library, which the SDK
// folder's libc++ headers leave to the build (they include no __config_site;
// the toolchain file force-includes this): ABI version 1 in namespace std::__1,
// POSIX threads, assertions off by default. Availability annotations stay on,
// as in Apple's SDKs, so that a facility newer than the deployment target is
// a compile error.
#ifndef _LIBCPP___CONFIG_SITE
#define _LIBCPP___CONFIG_SITE

#define _LIBCPP_ABI_VERSION 1
#define _LIBCPP_ABI_NAMESPACE __1
#define _LIBCPP_HAS_THREAD_API_PTHREAD
#define _LIBCPP_ENABLE_ASSERTIONS_DEFAULT 0

#endif
