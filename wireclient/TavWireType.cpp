#include "wireclient/TavWireType.h"

#include <cstdlib>
#include <cstring>

#include "platform/kernix/Logger.h"
#include "shared/TavLogger.h"

namespace TavWireType {

bool ToDiskUUID(const DiskId& id, Tav_DiskUUID& out)
{
   std::memset(out.id, 0, sizeof(out.id));
   if (!id.Valid()) {
      return false;
   }
   const std::string& text = id.ToString();
   std::memcpy(out.id, text.data(), strnlen(text.c_str(), text.size()));
   return true;
}

} // namespace TavWireType

namespace {

void AssertInit(bool ok)
{
   if (!ok) {
      Kernix::Service::Log(TavLogger::WireProtocolClientLog(), Kernix::Service::Logger::LEVEL_FATAL,
                           "%1 '%2' @ %3:%4 %5", "Assert Failed:", "_digestImpl->Init()", __FILE__, __LINE__, "");
      std::abort();
   }
}

} // namespace

TavWireProtoDigestImpl::TavWireProtoDigestImpl()
{
   AssertInit(TavShared::Digest::CreateDigest(TAV_DIGEST_SHA512, nullptr, 0, _digestImpl) && _digestImpl->Init());
}

bool TavWireProtoDigestImpl::Update(const void* data, uint32_t len) { return _digestImpl->Update(data, len); }

bool TavWireProtoDigestImpl::Finalize()
{
   _finalized = true;
   return _digestImpl->Final();
}

bool TavWireProtoDigestImpl::Reset()
{
   if (!_finalized) {
      Finalize();
   }
   AssertInit(_digestImpl->Init());
   _finalized = false;
   return true;
}

const uint8_t* TavWireProtoDigestImpl::GetRawDigest() const { return _digestImpl->GetRawDigest(); }
uint32_t TavWireProtoDigestImpl::GetRawDigestLen() const { return _digestImpl->GetRawDigestLen(); }
Tav_DigestType TavWireProtoDigestImpl::GetDigestType() const { return _digestImpl->GetType(); }
