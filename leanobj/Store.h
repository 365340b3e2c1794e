// What guards the line store: the exported routines that read or write it
// hold this for the whole call, so calls from several host threads run one
// after another and each sees the store as a lone call would.
#pragma once

#include <mutex>

namespace leanobj {
extern std::mutex store_mutex;
}  // namespace leanobj
