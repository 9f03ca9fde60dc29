// Faults a test scripts on a device (refused requests, short answers, a lock held elsewhere,
// corrupted frames) and the finger put on or lifted at a given poll.
#include <cstring>

#include "sim/sim_model.h"
#include "sim/sim_model_impl.h"

namespace fpsensor::sim {

// Counts one request against every matching entry and says whether any of them fires, so call it
// once per request. There is no early return: with entries at 2 and 3, the second request fires
// the first entry while the other drops to 1, and the third request fires that one.
bool SimModel::Impl::Fires(Refusal (&table)[kMaxFaults], int device, SimKind kind,
                           std::uint8_t request) {
  bool refused = false;
  for (Refusal& r : table) {
    if (!r.used || r.device != device || r.kind != kind ||
        (kind == SimKind::kVendor && r.request != request)) {
      continue;
    }
    if (r.every) {
      // RefuseNth and StallNth turn an nth of 0 into `every`, so the countdown below starts at 1
      // or more and cannot wrap.
      refused = true;
    } else if (--r.remaining == 0) {
      refused = true;
      r.used = false;
    }
  }
  return refused;
}

// AnswerShort keeps at most one entry per device and request, so the first match is the only one.
std::uint32_t SimModel::Impl::ShortLimit(int device, std::uint8_t request) const {
  for (const ShortAnswer& s : shorts) {
    if (s.used && s.device == device && s.request == request) {
      return s.bytes;
    }
  }
  return kAnyLength;
}

void SimModel::Impl::AddFingerEvent(int index, std::uint32_t poll, bool on) {
  if (!ValidIndex(index)) {
    return;
  }
  if (poll == 0) {
    devices[index].state.fingerByte = on ? 1 : 0;
    return;
  }
  for (FingerEvent& e : fingerEvents) {
    if (!e.used) {
      // The relative poll becomes an absolute one: after 7 answered polls, an event for poll 2 is
      // stored for poll 9. The order number settles ties between events at the same poll.
      e = FingerEvent{true, index, devices[index].fingerPolls + poll, fingerEventOrder++, on};
      return;
    }
  }
  faultsOverflowed = true;
}

// The count moves before the events are applied, so the poll being answered already sees its own
// event. Freeing each event as it acts ends the loop; when an on and an off share a poll, the one
// scripted last stands.
void SimModel::Impl::CountFingerPoll(int index) {
  Device& d = devices[index];
  ++d.fingerPolls;
  // Due events act in scripting order; each pass takes the oldest one left.
  for (;;) {
    FingerEvent* due = nullptr;
    for (FingerEvent& e : fingerEvents) {
      if (e.used && e.device == index && e.atPoll == d.fingerPolls &&
          (due == nullptr || e.order < due->order)) {
        due = &e;
      }
    }
    if (due == nullptr) {
      return;
    }
    d.state.fingerByte = due->on ? 1 : 0;
    due->used = false;
  }
}

void SimModel::RefuseNth(int index, SimKind kind, std::uint8_t request, std::uint32_t nth) {
  for (Impl::Refusal& r : impl_->refusals) {
    if (!r.used) {
      r = Impl::Refusal{true, index, kind, request, nth == 0, nth};
      return;
    }
  }
  impl_->faultsOverflowed = true;
}

void SimModel::AnswerShort(int index, std::uint8_t request, std::uint32_t bytes) {
  Impl::ShortAnswer* free = nullptr;
  for (Impl::ShortAnswer& s : impl_->shorts) {
    // A second call for the same device and request replaces the byte count instead of taking
    // another slot.
    if (s.used && s.device == index && s.request == request) {
      s.bytes = bytes;
      return;
    }
    if (!s.used && free == nullptr) {
      free = &s;
    }
  }
  if (free == nullptr) {
    impl_->faultsOverflowed = true;
    return;
  }
  *free = Impl::ShortAnswer{true, index, request, bytes};
}

void SimModel::HoldLockElsewhere(int index, bool hold) {
  if (Impl::ValidIndex(index)) {
    impl_->devices[index].heldElsewhere = hold;
  }
}

void SimModel::CorruptFrame(int index, std::size_t offset, std::uint8_t mask) {
  // BeginFrame applies the offset without checking it, so the bound has to be kept here. Entries
  // for the same byte combine: masks 0x0F and 0xFF flip 0xF0, and the same mask twice flips
  // nothing.
  if (offset >= kRawFrameSize) {
    return;
  }
  for (Impl::Corruption& c : impl_->corruptions) {
    if (!c.used) {
      c = Impl::Corruption{true, index, offset, mask};
      return;
    }
  }
  impl_->faultsOverflowed = true;
}

// --- Stalls ---------------------------------------------------------------------------------

bool SimModel::Impl::Stalls(SimHandle handle, std::uint32_t code, const void* input,
                            std::uint32_t inputSize) {
  SimKind kind = SimKind::kOpen;
  const Handle* h = FindHandle(handle);
  // A request that is malformed or has a bad handle does not stall and uses up no countdown; it
  // goes on to Impl::Control, which picks its error.
  if (h == nullptr || !KindOfCode(code, &kind)) {
    return false;
  }
  const Device& d = devices[h->device];
  if (!d.present || d.generation != h->generation) {
    return false;
  }
  std::uint8_t request = 0;
  if (kind == SimKind::kVendor) {
    if (input == nullptr || inputSize != sizeof(VendorRequest)) {
      return false;
    }
    VendorRequest block{};
    // Copied out because the caller's buffer need not be aligned for the struct.
    std::memcpy(&block, input, sizeof block);
    request = block.request;
  }
  return Fires(stalls, h->device, kind, request);
}

void SimModel::StallNth(int index, SimKind kind, std::uint8_t request, std::uint32_t nth) {
  for (Impl::Refusal& r : impl_->stalls) {
    if (!r.used) {
      r = Impl::Refusal{true, index, kind, request, nth == 0, nth};
      return;
    }
  }
  impl_->faultsOverflowed = true;
}

// The table is emptied as well as the generation moved on, since an entry that stalls every
// request would catch the reissued one again. Waiters need a notification to notice, which the
// port's With gives.
void SimModel::ReleaseStalls() {
  for (auto& r : impl_->stalls) {
    r = Impl::Refusal{};
  }
  ++impl_->stallGeneration;
}

std::uint32_t SimModel::StallGeneration() const {
  return impl_->stallGeneration;
}

// --------------------------------------------------------------------------------------------

void SimModel::ClearFaults() {
  for (auto& r : impl_->refusals) {
    r = Impl::Refusal{};
  }
  for (auto& s : impl_->shorts) {
    s = Impl::ShortAnswer{};
  }
  for (auto& c : impl_->corruptions) {
    c = Impl::Corruption{};
  }
  for (auto& d : impl_->devices) {
    d.heldElsewhere = false;
  }
  // The flag is shared with the finger events, so this also forgets a dropped finger event,
  // although the events themselves stay.
  impl_->faultsOverflowed = false;
  ReleaseStalls();
}

bool SimModel::FaultsOverflowed() const {
  return impl_->faultsOverflowed;
}

void SimModel::SetFinger(int index, bool on) {
  impl_->AddFingerEvent(index, 0, on);
}

void SimModel::FingerOnAtPoll(int index, std::uint32_t poll) {
  impl_->AddFingerEvent(index, poll, true);
}

void SimModel::FingerOffAtPoll(int index, std::uint32_t poll) {
  impl_->AddFingerEvent(index, poll, false);
}

void SimModel::ScriptFinger(int index, std::initializer_list<std::uint32_t> polls) {
  if (!Impl::ValidIndex(index)) {
    return;
  }
  // Starts from the finger's state now, not from events still pending. With no finger on, polls 3
  // and 5 put it on at the third answer from now and lift it at the fifth.
  bool on = impl_->devices[index].state.fingerByte == 1;
  for (const std::uint32_t poll : polls) {
    on = !on;
    impl_->AddFingerEvent(index, poll, on);
  }
}

void SimModel::ClearFingerScript(int index) {
  for (Impl::FingerEvent& e : impl_->fingerEvents) {
    if (e.device == index) {
      e = Impl::FingerEvent{};
    }
  }
}

std::uint32_t SimModel::FingerPolls(int index) const {
  return Impl::ValidIndex(index) ? impl_->devices[index].fingerPolls : 0;
}

}  // namespace fpsensor::sim
