// Comparing two recorded sessions as the replay compares a call with a record: which call is the
// first to ask for something else.
#pragma once

#include <cstddef>
#include <vector>

#include "trace/trace_format.h"
#include "usb/driver_contract.h"

namespace fpsensor::testing {

// Whether two recorded calls ask the same. Tags and handle values are new every run.
inline bool SameRequest(const trace::Record& a, const trace::Record& b) {
  const bool tag = a.code == IoctlVendorRequest && a.input.size() == sizeof(VendorRequest) &&
                   a.input[4] == ReqFrameTag;
  return a.kind == b.kind && a.text == b.text && a.code == b.code && a.input == b.input &&
         a.outputSize == b.outputSize && (tag ? a.sent.size() == b.sent.size() : a.sent == b.sent);
}

// The number (from 1, notes left out) of the first call in which b asks other than a.
inline std::size_t FirstDifferentCall(const std::vector<trace::Record>& a,
                                      const std::vector<trace::Record>& b) {
  std::vector<const trace::Record*> x;
  std::vector<const trace::Record*> y;
  for (const trace::Record& r : a) {
    if (r.kind != trace::Kind::kNote) {
      x.push_back(&r);
    }
  }
  for (const trace::Record& r : b) {
    if (r.kind != trace::Kind::kNote) {
      y.push_back(&r);
    }
  }
  std::size_t i = 0;
  while (i < x.size() && i < y.size() && SameRequest(*x[i], *y[i])) {
    ++i;
  }
  return i + 1;
}

}  // namespace fpsensor::testing
