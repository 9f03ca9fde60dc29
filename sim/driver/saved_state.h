// What the simulated driver keeps of its sensors in its service's registry key, so that they
// and their state outlive the Wine session (the driver is unloaded with its last process, and
// started again by the next): which sensors are attached, with what descriptor, frames, pacing,
// finger and sensor state, and their recorded frames. Read back when the driver starts.
//
// The key is the driver's own, but anything may write it: what is read is checked for its
// size, its version and every field before it is used.
#pragma once

#include <cstdint>

#include "sim/driver/control_codes.h"
#include "sim/sim_model.h"

namespace fpsensor::sim::driver {

struct SavedSensor {
  std::uint8_t present;
  std::uint8_t source;  // control::kSource*
  std::uint8_t paced;
  std::uint8_t fingerByte;
  std::uint16_t vendor;
  std::uint16_t product;
  std::uint16_t bcdUsb;
  std::uint16_t bcdDevice;
  std::uint8_t flags;
  std::uint8_t reserved[3];
  std::uint8_t registers[256];
  std::uint8_t strings[3][StringBlockSize(0)];
  std::uint8_t wordPairA[kWordPairLength];
  std::uint8_t wordPairB[kWordPairLength];
  std::uint8_t wordPairWritten[kWordPairLength];
};

struct SavedState {
  std::uint32_t magic;
  std::uint32_t size;  // sizeof(SavedState)
  SavedSensor sensors[kMaxDevices];
};

// Remembers the service key (the path DriverEntry was given) for the calls below. False when it
// cannot be copied; then nothing is saved or read.
bool OpenSavedState(const void* registryPath);
void CloseSavedState();

// What SavedState::magic must hold.
std::uint32_t SavedStateMagic();
// Under no lock: these call the registry.
void WriteSavedState(const SavedState& state);
// True with *state filled when a saved state of this version is there and every field holds.
bool ReadSavedState(SavedState* state);
// One recorded frame (kRawFrameSize bytes) of a sensor, the k-th of its frames.
void WriteSavedFrame(int index, std::uint32_t k, const std::uint8_t* frame);
bool ReadSavedFrame(int index, std::uint32_t k, std::uint8_t* frame);
void DeleteSavedFrames(int index);

}  // namespace fpsensor::sim::driver
