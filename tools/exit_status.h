// The tool's own exit statuses. A failure the library reports leaves with its result code
// (1 to 87), so these lie above that range.
#pragma once

namespace fpsensor::tool {

inline constexpr int kExitOk = 0;
inline constexpr int kExitUsage = 64;         // bad arguments, or an option this build lacks
inline constexpr int kExitData = 65;          // a trace that is truncated, corrupt or too new
inline constexpr int kExitUnavailable = 69;   // the library cannot be loaded
inline constexpr int kExitIo = 74;            // a file could not be read or written
inline constexpr int kExitNoPermission = 77;  // an attached sensor may not be opened by this user

}  // namespace fpsensor::tool
