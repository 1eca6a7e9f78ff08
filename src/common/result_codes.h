// Result codes of the stub. 0 is success; everything else is a Windows
// system error code or a code of the product's own space (bit 29 set).
// The Windows codes carry a k prefix so that they never collide with the
// macros of <winerror.h> in files that include both.
#pragma once

#include <cstdint>

namespace sfx {

using Result = uint32_t;

// Windows system error codes used by the stub.
constexpr Result kSuccess = 0;
constexpr Result kErrorFileNotFound = 2;
constexpr Result kErrorPathNotFound = 3;
constexpr Result kErrorTooManyOpenFiles = 4;
constexpr Result kErrorAccessDenied = 5;
constexpr Result kErrorInvalidHandle = 6;
constexpr Result kErrorNotEnoughMemory = 8;
constexpr Result kErrorBadEnvironment = 10;
constexpr Result kErrorBadFormat = 11;
constexpr Result kErrorInvalidDrive = 15;
constexpr Result kErrorNotSameDevice = 17;
constexpr Result kErrorWriteFault = 29;
constexpr Result kErrorReadFault = 30;
constexpr Result kErrorCannotMake = 82;
constexpr Result kErrorInvalidParameter = 87;
constexpr Result kErrorNoProcSlots = 89;
constexpr Result kErrorBrokenPipe = 109;
constexpr Result kErrorDiskFull = 112;
constexpr Result kErrorCallNotImplemented = 120;
constexpr Result kErrorInvalidName = 123;
constexpr Result kErrorWaitNoChildren = 128;
constexpr Result kErrorDirNotEmpty = 145;
constexpr Result kErrorAlreadyExists = 183;
constexpr Result kErrorFilenameExcedRange = 206;
constexpr Result kErrorFileInvalid = 1006;
constexpr Result kErrorCancelled = 1223;
constexpr Result kErrorInstallUserExit = 1602;
constexpr Result kErrorInstallFailure = 1603;

// The product's own code space.
constexpr Result kSfxSuccessCode = 0x20000000;  // counted as success under "/msi"
constexpr Result kSfxProductUpdating = 0x2000000A;
constexpr Result ERROR_SFX_SIGNATURE = 0x2000000B;
constexpr Result kSfxRestartSetup = 0x20000010;  // the setup program asks to run again
constexpr Result ERROR_SFX_DATA = 0x20000011;

// Directory parser: a "CMDP" chunk of the wrong length.
constexpr Result kDirectoryBadCmdp = 0xFFFFFFFF;  // -1 as a signed 32-bit value

}  // namespace sfx
