// The flat C interface: a handle that owns one ISensor object of the main library and forwards
// each function to its slot, plus the finger monitor's delivery to a C callback.
//
// The monitor posts its messages to a window. On Linux the window is an object of ours whose
// Post is called on the monitor's thread and calls the callback there. On Windows it is a real
// window, so a receiver thread of ours owns a hidden one and calls the callback as the messages
// arrive; after every call that stops or moves the monitor, the receiver's queue is drained, so
// no callback outlives the call that ended it.
#include "fpsensor_c.h"

#include <memory>
#include <new>

#include "sensor/result_text.h"

#ifdef _WIN32
#include "platform/message_receiver.h"
#endif

namespace {

// The sensor whose finger callback runs on this thread, if any: its functions refuse to run
// there, where they would wait for the monitor that waits for the callback.
thread_local const fpsensor_sensor* t_inCallbackOf = nullptr;

void Deliver(fpsensor_sensor* sensor, std::uintptr_t first, std::intptr_t second);

#ifndef _WIN32
class CallbackTarget final : public SensorMessageTarget {
 public:
  explicit CallbackTarget(fpsensor_sensor* owner) : owner_(owner) {}
  void Post(std::uint32_t message, std::uintptr_t first, std::intptr_t second) override {
    if (message == kFingerMessage) {
      Deliver(owner_, first, second);
    }
  }

 private:
  fpsensor_sensor* owner_;
};
#endif

}  // namespace

struct fpsensor_sensor {
  explicit fpsensor_sensor(ISensor* object) : sensor(object) {}
  fpsensor_sensor(const fpsensor_sensor&) = delete;
  fpsensor_sensor& operator=(const fpsensor_sensor&) = delete;
  ~fpsensor_sensor() = default;

  ISensor* sensor;
  // Written only while the monitor does not deliver to this object.
  fpsensor_finger_callback callback = nullptr;
  void* user = nullptr;
#ifdef _WIN32
  std::unique_ptr<fpsensor::platform::MessageReceiver> receiver;
#else
  CallbackTarget target{this};
  SensorWindowTarget window{&target, nullptr};
#endif
};

namespace {

void Deliver(fpsensor_sensor* sensor, std::uintptr_t first, std::intptr_t second) {
  const fpsensor_finger_callback callback = sensor->callback;
  if (callback == nullptr) {
    return;
  }
  const fpsensor_sensor* outer = t_inCallbackOf;
  t_inCallbackOf = sensor;
  // The message carries the address of the object's SensorInfoEx as an integer.
  callback(sensor->user, first != 0 ? 1 : 0,
           reinterpret_cast<const SensorInfoEx*>(second));  // NOLINT(performance-no-int-to-ptr)
  t_inCallbackOf = outer;
}

#ifdef _WIN32
void OnReceived(void* context, std::uint32_t message, std::uintptr_t first, std::intptr_t second) {
  if (message == kFingerMessage) {
    Deliver(static_cast<fpsensor_sensor*>(context), first, second);
  }
}
#endif

// The sensor's object when a call on this thread may use it, else the code to return.
ISensor* Usable(fpsensor_sensor* sensor, std::int32_t* refused) {
  if (sensor == nullptr) {
    *refused = kResultBadArgument;
    return nullptr;
  }
  if (t_inCallbackOf == sensor) {
    *refused = kResultFailed;
    return nullptr;
  }
  return sensor->sensor;
}

// Forwards to one slot unless the handle is unusable here.
template <typename Call>
std::int32_t Forward(fpsensor_sensor* sensor, Call call) {
  std::int32_t refused = kResultOk;
  ISensor* object = Usable(sensor, &refused);
  return object != nullptr ? call(*object) : refused;
}

// After the monitor stopped or moved away from our window: no callback from before may follow.
void MonitorLeft([[maybe_unused]] fpsensor_sensor* sensor) {
#ifdef _WIN32
  if (sensor->receiver) {
    sensor->receiver->Drain();
  }
#endif
}

// For the operations that stop the monitor themselves.
template <typename Call>
std::int32_t ForwardStoppingMonitor(fpsensor_sensor* sensor, Call call) {
  std::int32_t refused = kResultOk;
  ISensor* object = Usable(sensor, &refused);
  if (object == nullptr) {
    return refused;
  }
  const std::int32_t r = call(*object);
  MonitorLeft(sensor);
  return r;
}

constexpr fpsensor_version_info kVersion = {FPSENSOR_VERSION_MAJOR, FPSENSOR_VERSION_MINOR,
                                            FPSENSOR_VERSION_PATCH, FPSENSOR_VERSION_STRING};

}  // namespace

extern "C" {

const fpsensor_version_info* FPSENSOR_CALL fpsensor_version(void) {
  return &kVersion;
}

const char* FPSENSOR_CALL fpsensor_result_text(int32_t code) {
  return fpsensor::ResultText(code);
}

int32_t FPSENSOR_CALL fpsensor_create(fpsensor_sensor** sensor) {
  if (sensor == nullptr) {
    return kResultBadArgument;
  }
  *sensor = nullptr;
  std::unique_ptr<fpsensor_sensor> handle(new (std::nothrow) fpsensor_sensor(nullptr));
  if (!handle) {
    return kResultCannotCreate;
  }
  ISensor* object = nullptr;
  const std::int32_t r = CreateISensor(0, &object);
  if (r != kResultOk || object == nullptr) {
    return r != kResultOk ? r : kResultCannotCreate;
  }
  handle->sensor = object;
  *sensor = handle.release();
  return kResultOk;
}

int32_t FPSENSOR_CALL fpsensor_destroy(fpsensor_sensor* sensor) {
  if (sensor == nullptr) {
    return kResultOk;
  }
  if (t_inCallbackOf == sensor) {
    return kResultFailed;
  }
  std::unique_ptr<fpsensor_sensor> owned(sensor);
#ifdef _WIN32
  if (owned->receiver) {
    // The messages still queued point into the object: handle them while it lives.
    owned->sensor->MonitorFinger(0, nullptr, 0);
    owned->receiver.reset();
  }
#endif
  return DestroyISensor(owned->sensor);
}

int32_t FPSENSOR_CALL fpsensor_open(fpsensor_sensor* sensor, uint32_t index) {
  return ForwardStoppingMonitor(sensor, [&](ISensor& s) { return s.Open(index, 0); });
}

int32_t FPSENSOR_CALL fpsensor_reopen(fpsensor_sensor* sensor) {
  return Forward(sensor, [&](ISensor& s) { return s.Reopen(); });
}

int32_t FPSENSOR_CALL fpsensor_close(fpsensor_sensor* sensor) {
  return ForwardStoppingMonitor(sensor, [&](ISensor& s) { return s.Close(); });
}

int32_t FPSENSOR_CALL fpsensor_get_last_result(fpsensor_sensor* sensor) {
  return Forward(sensor, [&](ISensor& s) { return s.GetLastResult(); });
}

int32_t FPSENSOR_CALL fpsensor_get_image(fpsensor_sensor* sensor, uint8_t* image) {
  return Forward(sensor, [&](ISensor& s) { return s.GetImage(image); });
}

int32_t FPSENSOR_CALL fpsensor_get_image_ex(fpsensor_sensor* sensor, uint8_t* image,
                                            uint32_t timeout_ms, SensorWindow window) {
  return Forward(sensor, [&](ISensor& s) { return s.GetImageEx(image, timeout_ms, window); });
}

int32_t FPSENSOR_CALL fpsensor_capture_window(fpsensor_sensor* sensor, uint8_t* image,
                                              uint32_t timeout_ms, SensorWindow window,
                                              uint32_t threshold) {
  return Forward(sensor,
                 [&](ISensor& s) { return s.CaptureWindow(image, timeout_ms, window, threshold); });
}

int32_t FPSENSOR_CALL fpsensor_capture_dc(fpsensor_sensor* sensor, uint8_t* image,
                                          uint32_t timeout_ms, SensorSurfaceHandle dc,
                                          SensorRect* rect, uint32_t threshold) {
  return Forward(sensor,
                 [&](ISensor& s) { return s.CaptureDC(image, timeout_ms, dc, rect, threshold); });
}

int32_t FPSENSOR_CALL fpsensor_set_callback(fpsensor_sensor* sensor, int32_t type,
                                            CaptureCallback callback, uintptr_t user_value) {
  return Forward(sensor, [&](ISensor& s) { return s.SetCallback(type, callback, user_value); });
}

int32_t FPSENSOR_CALL fpsensor_auto_exposure(fpsensor_sensor* sensor) {
  return Forward(sensor, [&](ISensor& s) { return s.AutoExposure(); });
}

int32_t FPSENSOR_CALL fpsensor_calibrate_exposure(fpsensor_sensor* sensor) {
  return Forward(sensor, [&](ISensor& s) { return s.CalibrateExposure(); });
}

int32_t FPSENSOR_CALL fpsensor_set_brightness(fpsensor_sensor* sensor, uint32_t brightness) {
  return Forward(sensor, [&](ISensor& s) { return s.SetBrightness(brightness); });
}

int32_t FPSENSOR_CALL fpsensor_set_contrast(fpsensor_sensor* sensor, uint32_t contrast) {
  return Forward(sensor, [&](ISensor& s) { return s.SetContrast(contrast); });
}

int32_t FPSENSOR_CALL fpsensor_set_exposure(fpsensor_sensor* sensor, int32_t exposure) {
  return Forward(sensor, [&](ISensor& s) { return s.SetExposure(exposure, 0); });
}

int32_t FPSENSOR_CALL fpsensor_set_gain(fpsensor_sensor* sensor, int32_t gain) {
  return Forward(sensor, [&](ISensor& s) { return s.SetGain(gain); });
}

int32_t FPSENSOR_CALL fpsensor_set_option(fpsensor_sensor* sensor, uint32_t option,
                                          uint32_t value) {
  return Forward(sensor, [&](ISensor& s) { return s.SetOption(option, value); });
}

uint8_t FPSENSOR_CALL fpsensor_get_option(fpsensor_sensor* sensor, uint32_t option) {
  std::int32_t refused = kResultOk;
  ISensor* object = Usable(sensor, &refused);
  return object != nullptr ? object->GetOption(option) : 0xFF;
}

int32_t FPSENSOR_CALL fpsensor_get_device_info(fpsensor_sensor* sensor, SensorInfo* info) {
  return Forward(sensor, [&](ISensor& s) { return s.GetDeviceInfo(info); });
}

int32_t FPSENSOR_CALL fpsensor_get_info(fpsensor_sensor* sensor, int32_t type, void* record) {
  return Forward(sensor, [&](ISensor& s) { return s.GetInfo(type, record); });
}

int32_t FPSENSOR_CALL fpsensor_enumerate_devices(fpsensor_sensor* sensor, int32_t* count,
                                                 const DeviceEntry** list) {
  return Forward(sensor, [&](ISensor& s) {
    DeviceEntry* entries = nullptr;
    const std::int32_t r = s.EnumerateDevices(count, list != nullptr ? &entries : nullptr);
    if (list != nullptr) {
      *list = entries;
    }
    return r;
  });
}

int32_t FPSENSOR_CALL fpsensor_read_string(fpsensor_sensor* sensor, int32_t type, uint32_t length,
                                           char* text) {
  return Forward(sensor, [&](ISensor& s) { return s.ReadString(type, length, text); });
}

int32_t FPSENSOR_CALL fpsensor_write_string(fpsensor_sensor* sensor, int32_t type,
                                            const char* text) {
  return Forward(sensor, [&](ISensor& s) { return s.WriteString(type, 0, text); });
}

int32_t FPSENSOR_CALL fpsensor_configure(fpsensor_sensor* sensor) {
  return ForwardStoppingMonitor(sensor, [&](ISensor& s) { return s.Configure(0); });
}

int32_t FPSENSOR_CALL fpsensor_prepare_sensor(fpsensor_sensor* sensor) {
  return Forward(sensor, [&](ISensor& s) { return s.PrepareSensor(); });
}

int32_t FPSENSOR_CALL fpsensor_get_word_pair_a(fpsensor_sensor* sensor, uint32_t* first,
                                               uint32_t* second) {
  return Forward(sensor, [&](ISensor& s) { return s.GetWordPairA(first, second); });
}

int32_t FPSENSOR_CALL fpsensor_set_word_pair(fpsensor_sensor* sensor, uint32_t first,
                                             uint32_t second) {
  return Forward(sensor, [&](ISensor& s) { return s.SetWordPair(first, second); });
}

int32_t FPSENSOR_CALL fpsensor_get_word_pair_b(fpsensor_sensor* sensor, uint32_t* first,
                                               uint32_t* second) {
  return Forward(sensor, [&](ISensor& s) { return s.GetWordPairB(first, second); });
}

int32_t FPSENSOR_CALL fpsensor_set_flags(fpsensor_sensor* sensor, uint32_t first, uint32_t second) {
  return Forward(sensor, [&](ISensor& s) { return s.SetFlags(first, second); });
}

int32_t FPSENSOR_CALL fpsensor_get_device_id(fpsensor_sensor* sensor, int32_t type,
                                             uint32_t* words) {
  return Forward(sensor, [&](ISensor& s) { return s.GetDeviceId(type, words); });
}

int32_t FPSENSOR_CALL fpsensor_monitor_finger(fpsensor_sensor* sensor, int32_t on,
                                              SensorWindow window) {
  // A start with another window moves the monitor away from ours too.
  return ForwardStoppingMonitor(sensor, [&](ISensor& s) { return s.MonitorFinger(on, window, 0); });
}

int32_t FPSENSOR_CALL fpsensor_monitor_finger_callback(fpsensor_sensor* sensor,
                                                       fpsensor_finger_callback callback,
                                                       void* user) {
  std::int32_t refused = kResultOk;
  ISensor* object = Usable(sensor, &refused);
  if (object == nullptr) {
    return refused;
  }
  // A stop first, whatever the monitor did: from then on nothing calls the previous callback,
  // and a fresh monitor reports a finger already on.
  const std::int32_t stopped = object->MonitorFinger(0, nullptr, 0);
  MonitorLeft(sensor);
  if (callback == nullptr) {
    return stopped;
  }
  sensor->callback = callback;
  sensor->user = user;
#ifdef _WIN32
  if (!sensor->receiver) {
    sensor->receiver = fpsensor::platform::StartMessageReceiver(&OnReceived, sensor);
    if (!sensor->receiver) {
      return kResultFailed;
    }
  }
  SensorWindow window = sensor->receiver->Window();
#else
  SensorWindow window = &sensor->window;
#endif
  return object->MonitorFinger(1, window, 0);
}

}  // extern "C"
