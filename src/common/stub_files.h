// The names of the files the stub writes into its working directory, for
// the stub itself and for the packaging tool, which keeps stored files from
// taking them.
#pragma once

namespace sfx {

inline constexpr char16_t kSetupOvrName[] = u"setup.ovr";          // the unpacked main program
inline constexpr char16_t kMainProgramName[] = u"norvel.setup";    // its copy, the one started
inline constexpr char16_t kSetupGuiName[] = u"SetupGUI.dll";       // resource "FILE" 2000
inline constexpr char16_t kOfferToolName[] = u"kvxOfferTool.exe";  // resource "FILE" 2001

inline constexpr const char16_t* kStubOwnNames[] = {kSetupOvrName, kMainProgramName, kSetupGuiName,
                                                    kOfferToolName};

}  // namespace sfx
