// The public header as a host compiles it: included first and alone, without the library's own
// include paths or definitions. What a host relies on beyond the header's own checks follows.
#include "fpsensor.h"

namespace {

template <typename A, typename B>
struct Same {
  static constexpr bool value = false;
};
template <typename A>
struct Same<A, A> {
  static constexpr bool value = true;
};

static_assert(Same<decltype(&CreateISensor), int32_t(FPSENSOR_CALL*)(int32_t, ISensor**)>::value,
              "CreateISensor takes an argument and a result address");
static_assert(Same<decltype(&DestroyISensor), int32_t(FPSENSOR_CALL*)(ISensor*)>::value,
              "DestroyISensor takes the object");
// No data of its own: a host sees the table pointer and nothing else.
static_assert(sizeof(ISensor) == sizeof(void*), "ISensor holds only its table pointer");
#if defined(_WIN32) && !defined(_WIN64)
// Every argument of the table is one 32-bit stack word.
static_assert(sizeof(void*) == 4 && sizeof(SensorWindow) == 4 && sizeof(uintptr_t) == 4,
              "the 32-bit Windows interface passes 32-bit words");
#elif defined(_WIN64)
// The 64-bit DLL: pointers, handles and the callback's value are 8 bytes, the records unchanged.
static_assert(sizeof(void*) == 8 && sizeof(SensorWindow) == 8 && sizeof(uintptr_t) == 8,
              "the 64-bit Windows interface passes pointer-sized handles and values");
#endif

}  // namespace
