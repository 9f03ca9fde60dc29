// The one place where exceptions stop. Slots and exports run their bodies through Guarded: what a
// body throws (std::bad_alloc when memory runs out, or anything a library call throws) becomes
// the given failure code, because the host may not be built with the same compiler, or with
// exceptions at all, and must never see one.
//
// Bodies are written so that whatever can throw happens before they change anything (or is
// caught where it happens and undone), so the object is left as it was.
#pragma once

#include <type_traits>
#include <utility>

namespace fpsensor {

// The failure has the body's result type (it is not deduced from the argument).
template <typename Body>
std::invoke_result_t<Body> Guarded(std::invoke_result_t<Body> failure, Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    return failure;
  }
}

}  // namespace fpsensor
