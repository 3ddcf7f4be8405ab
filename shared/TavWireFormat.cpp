/*
 * Maps wire codes to texts, checks that a request's length fits its command, computes checksums
 * and fills fixed-size text fields. The length check looks up the command's format and applies
 * that format's rule, reading counts from the body only after the fixed part is known to be there.
 * The code keeps no changing state; its tables are constant and indexed directly by wire values,
 * so their order matters.
 */
#include "shared/TavWireFormat.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/helpers/Sovo32.h"

namespace {

// The position is the result code: the 24 texts serve codes 0 to 23. Inserting or reordering a
// text would shift the meaning of the codes after it.
const char* const kResultTexts[] = {
   "Success",
   "Failed",
   "Protocol magic number mismatch",
   "Protocol major version mismatch",
   "Protocol minor version mismatch",
   "Instance was aborted.",
   "Disk needs full sync.",
   "The set of disks on the server doesn't match up.",
   "The replication group was removed on the server side.",
   "The checksum for the request was invalid.",
   "The checksum for the response was invalid.",
   "A newer client for this group is connected to the server.",
   "The file being sent already exists and is identical.",
   "Disk has invalid size for the operation.",
   "A brokering request was sent to an endpoint that is only configured to be a server.",
   "A server request was sent to an endpoint that is only configured to be a broker.",
   "Login is not supported by the server.",
   "The requested authorization type is not supported for login.",
   "Login denied.",
   "Login requested when already logged in.",
   "Remote tunnel destination not found.",
   "Remote tunnel destination not available.",
   "Throughput test target not found.",
   "Throughput test target not available",
};

// Minimum minor version of features 1..23.
const uint32_t kFeatureMinor[] = {0,  4,  5,  5,  6,  7,  8,  8,  9,  10, 11, 12,
                                  13, 14, 15, 16, 21, 19, 21, 21, 23, 23, 24, 24};

// Copies byte by byte because the offset in the body need not be aligned for T. There is no bounds
// check: the caller must already know that offset + sizeof(T) bytes are present.
template <class T>
T ReadAt(const uint8_t* body, size_t offset)
{
   T v;
   std::memcpy(&v, body + offset, sizeof(T));
   return v;
}

} // namespace

const char* TavWireCommandName(uint32_t command) { return TavWire::FormatOf(command).name; }

const char* TavWireResultText(uint32_t result)
{
   // Code 24 and above give null, unlike the name functions below, which return a fallback word;
   // test the result before printing it.
   return result < sizeof(kResultTexts) / sizeof(kResultTexts[0]) ? kResultTexts[result] : nullptr;
}

const char* TavWireCompressionName(uint32_t type)
{
   switch (type) {
      case kTavWireCompressionNone: return "None";
      case kTavWireCompressionFastLZ: return "FastLZ";
      default: return "unknown";
   }
}

const char* TavWireSecurityTypeName(uint32_t type)
{
   switch (type) {
      case TAV_WIRE_SECURITY_PLAINTEXT: return "Plaintext";
      case TAV_WIRE_SECURITY_JWT: return "JSON Web Token";
      default: return "unknown";
   }
}

const char* TavWireFileTypeName(uint32_t type)
{
   static const char* const names[] = {"qcf", "qcfx", "nvram", "opaque"};
   // The limit is written out by hand and must follow the size of the array.
   return type < 4 ? names[type] : "unknown";
}

const char* TavWireQuiesceTypeName(uint32_t type)
{
   static const char* const names[] = {"none", "uncommitted", "application", "filesystem"};
   return type < 4 ? names[type] : "invalid";
}

const char* TavWireDigestTypeName(uint32_t type)
{
   static const char* const names[] = {"NONE", "MD5", "SHA512"};
   return type < 3 ? names[type] : "UNKNOWN";
}

bool TavWireFeatureAvailable(uint32_t feature, uint32_t minor)
{
   // Keeps the index inside the table; slot 0 only pads it so that feature numbers index directly.
   if (feature < 1 || feature > 23) {
      return false;
   }
   // The minimums do not rise steadily with the feature number: feature 16 needs minor 21 but
   // feature 17 only 19, so at minor 19 the later one is available and the earlier one is not.
   return minor >= kFeatureMinor[feature];
}

namespace TavWire {

namespace {

// The rules of the extended form of TRANSFER_FILE_WITH_CHECKSUM: the
// extension (the digest) and the payload follow the header.
bool ExtendedFileLengthValid(const uint8_t* body, uint32_t length, uint64_t& expected)
{
   constexpr uint32_t kHeader = sizeof(TavWireTransferFileWithChecksumRequestEx);
   // A body too short for the header reports the header size as the expected length.
   expected = kHeader;
   if (length < kHeader) {
      return false;
   }
   TavWireTransferFileWithChecksumRequestEx rec;
   std::memcpy(&rec, body, sizeof(rec));
   const uint64_t ext = rec.extensionLength;
   // The 64-bit ext makes the sum 64 bits wide. An extension of 64 and data of 4096 expect the
   // header plus 4160 bytes; an extension of 60 is refused even when the total matches.
   expected = kHeader + ext + rec.dataLength;
   if (length != expected || ext % 8 != 0) {
      return false;
   }
   // Only the piece that ends the file may have an uncompressed length that is not a multiple of
   // 8: 4096 passes anywhere, 4100 only with endOfFile set. A refusal here leaves expected equal
   // to length, so validity must be taken from the return value.
   return rec.endOfFile != 0 || rec.uncompressedLength % 8 == 0;
}

} // namespace

bool RequestLengthValid(uint32_t command, const uint8_t* body, uint32_t length, bool digestExtension,
                        uint64_t& expected)
{
   const CommandFormat& f = FormatOf(command);
   // For the AtLeast rule this stays a minimum, not an exact length.
   expected = f.recordSize;
   switch (f.rule) {
      case LengthRule::None: return false;
      case LengthRule::AtLeast: return length >= f.recordSize;
      case LengthRule::Exactly: return length == f.recordSize;
      case LengthRule::FileWithDigest:
         // The same command has two layouts; without the digest extension it is checked as a
         // record plus a counted payload.
         if (digestExtension) {
            return ExtendedFileLengthValid(body, length, expected);
         }
         [[fallthrough]];
      case LengthRule::PlusCount:
         // The count is read from the body only after this test.
         if (length < f.recordSize) {
            return false;
         }
         // Taken in 64 bits: a count from the peer must not wrap into a
         // length that happens to match.
         expected = f.recordSize + uint64_t{ReadAt<uint32_t>(body, f.countAt)} * f.countUnit;
         // With a unit of 8, a count of 0x20000000 adds 2^32, which no 32-bit length can equal; in
         // 32 bits the product would be 0 and a bare record would match.
         return length == expected;
   }
   return false;
}

uint32_t HeaderCrc(const TavWireHeader& header)
{
   TavWireHeader copy = header;
   // The checksum field counts as zero, so the result is the same before and after it is filled
   // in. Work on a copy leaves the caller's header as it was.
   copy.checksum = 0;
   return Sovo32_Compute(0, &copy, sizeof(copy));
}

// Takes the checksum of the preceding bytes and extends it over the next piece. An empty piece
// returns crc unchanged without touching data, which may then be null.
uint32_t ContinueCrc(uint32_t crc, const void* data, size_t len)
{
   return len == 0 ? crc : Sovo32_Compute(crc, data, len);
}

// Only the text before its first NUL counts. A width of 64 takes 1 to 63 characters, keeping a
// terminator; an empty or longer text returns false and leaves the field zeroed, not with its
// former content.
bool FillIdField(char* field, size_t width, const std::string& text)
{
   std::memset(field, 0, width);
   size_t n = strnlen(text.c_str(), text.size());
   if (n == 0 || n >= width) {
      return false;
   }
   std::memcpy(field, text.data(), n);
   return true;
}

// A field filled to its full width needs no NUL: the scan stops at width.
std::string FieldText(const char* field, size_t width) { return std::string(field, strnlen(field, width)); }

void FillErrorBody(TavWireErrorBody& body, int64_t generation, const std::string& message)
{
   // Zeroes the whole record so that the bytes behind a short message do not carry old memory.
   std::memset(&body, 0, sizeof(body));
   body.generation = generation;
   // Cuts a long message to fit with its terminator; the "%s" keeps percent signs in the message
   // from being read as formats.
   std::snprintf(body.message, sizeof(body.message), "%s", message.c_str());
}

std::string InstanceLabelExistsText(const std::string& label)
{
   return "Instance with label " + label + " already exists";
}

} // namespace TavWire
