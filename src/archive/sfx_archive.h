// The self-extract archive at the end of the stub's own file, and the
// extraction of its main program and stored files.
//
// Everything works on one open file object: the block at its end is found
// once, the check, the trailer, the directory and every extraction read
// through that same object, so the bytes that were checked are the bytes
// that are extracted.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "archive/sfx_directory.h"
#include "common/result_codes.h"
#include "fileobj/file_objects.h"
#include "signature/key_table.h"

namespace sfx {

class CSfxArchive {
 public:
  CSfxArchive() = default;
  ~CSfxArchive();
  CSfxArchive(const CSfxArchive&) = delete;
  CSfxArchive& operator=(const CSfxArchive&) = delete;

  // Opens the program's own file at `modulePath` once, for reading with
  // writers denied (FileShare::kDenyWrite), into moduleFile and runs Open
  // on it. Returns Open's results; kErrorFileInvalid also when the file
  // cannot be opened. Called once; after a success the file stays open until
  // CloseModuleFile or destruction, after a failure it is closed again.
  Result Open(const char16_t* modulePath);

  // The core, on the open program's file `file`: finds the block at its end
  // once; refuses a text signature block before any byte is digested;
  // verifies everything in front of the block on `file` (a text digest
  // block against its digest, any other against the built-in keys); reads
  // the trailer and unpacks and parses the directory. Returns 0,
  // kErrorFileInvalid (no block, a text signature block, a failed check, no
  // usable trailer, a directory that cannot be read or unpacked, a bad
  // "PTRL" in the last "FILE" chunk), kErrorInvalidParameter (no "MODE" of
  // exactly "extract") or kDirectoryBadCmdp. The archive reads through
  // `file` from then on: the caller keeps it open and unchanged until the
  // last extraction.
  Result Open(CGenFile& file);

  // Lets go of the program's own file: closes moduleFile when Open(path)
  // opened it. No extraction after this.
  void CloseModuleFile();

  // Unpacks the main program to `targetPath`. Valid after Open returned 0.
  // Returns 0, kErrorFileInvalid (the package cannot be read or unpacked)
  // or kErrorCannotMake (the target cannot be created or written; nothing
  // is left there).
  Result ExtractMainProgram(const char16_t* targetPath);

  // The same, and hands the unpacked program to the caller: `image` holds
  // its `imageSize` bytes after a return of 0, so that the caller can write
  // it a second time without reading the first copy back.
  Result ExtractMainProgram(const char16_t* targetPath, std::unique_ptr<uint8_t[]>& image,
                            uint32_t& imageSize);

  // Copies every stored file, byte for byte, into `directory` and stamps
  // its time, all through one copy buffer. Returns 0 or the result of the
  // first entry that fails.
  Result ExtractFiles(const char16_t* directory);

  // One stored file: 0, kErrorInvalidName (a name that is not a plain file
  // name), kErrorNotEnoughMemory (no copy buffer), or the output file's
  // lastError (the file is deleted again). The stretch is copied in pieces
  // of at most 1 MiB through one buffer, so the memory needed does not grow
  // with the file's length; bytes beyond the end of the program's file are
  // written as zeros.
  Result ExtractEntry(const SfxFileEntry& entry, const char16_t* directory);

  SfxDirectory directory;
  CUFile moduleFile;
  // The key table Open checks a raw signature against; null (the stub's
  // case) means this build's own table. Not owned; set before Open.
  const DsaPublicKey (*keys)[kKeySlotCount] = nullptr;

 private:
  // ExtractEntry with a copy buffer of `capacity` bytes (nonzero) that the
  // caller owns.
  Result CopyEntry(const SfxFileEntry& entry, const char16_t* directory, uint8_t* buffer,
                   uint32_t capacity);

  // The file that Open read, which extraction reads too; moduleFile (closed
  // then) when there is none.
  CGenFile& Source() { return source != nullptr ? *source : moduleFile; }

  CGenFile* source = nullptr;
};

// Parses a directory (the unpacked chunk stream at `file`) into `directory`,
// as Open does after unpacking it. Returns 0, kErrorInvalidParameter (no
// "MODE" of exactly "extract"), kDirectoryBadCmdp, or kErrorFileInvalid (a
// malformed "PTRL" in the last "FILE" of the last "LIST").
Result ParseDirectory(CMFile& file, SfxDirectory& directory);

}  // namespace sfx
