// TavActivateGroupStateContext: what one group activation knows about where
// to connect: the activation description, the broker's FIND_SERVER reply, the
// endpoints found in it, and the security text of each connection.
//
// A brokered server's certificate travels in the "aud" claim of the JSON
// Web Token the broker hands out for it. The certificate decides which peer
// the replica data goes to, so it is taken only from a token whose
// signature verifies with the broker-token key the host program installed
// (TavWireProtocolClient_SetBrokerTokenKey, or the key its lookup gives for
// the token's broker); without a key, or with a token that does not verify,
// the endpoint is refused.
//
// Used by the activation's handlers and its FIND_SERVER completion, which
// never run at the same time; no lock of its own. Texts handed out point
// into the context's buffers and are valid until the next call.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/SecAlloc.h"
#include "shared/StateExecutor.h"
#include "shared/TavWireFormat.h"
#include "shared/TavWireTCPEndpoint.h"
#include "wireclient/TavWireType.h"

struct ActivateGroupSpecInt : public Kernix::Shared<ActivateGroupSpecInt> {
   virtual ~ActivateGroupSpecInt() = default;
   TavWireTCPEndpoint endpoint;
   bool isBroker = false;
   std::string_view securityToken;
   std::vector<TavWireType::TavWireProtocolClientDisk>* disks = nullptr;
};

class TavActivateGroupStateContext : public StateExecutor::StateData {
public:
   TavActivateGroupStateContext(ActivateGroupSpecInt* spec, const TavWireType::GroupId& group);

   TavError Validate(StateExecutor*) override { return TavError::NONE; }
   void Complete(StateExecutor*) override {}

   bool ConnectionIsBroker() const { return _spec->isBroker && !_brokerReplyStored; }
   uint8_t* AllocateBrokerBuffer(uint64_t size);
   TavError ParseBrokerBuffer();
   TavError NextConnection(TavWireTCPEndpoint& endpoint, std::string_view& security);
   TavError GetSpecEndpoint(TavWireTCPEndpoint& endpoint, std::string_view& security);
   TavError NextFoundEndpoint(TavWireTCPEndpoint& endpoint, std::string_view& security);
   TavError ExtractCertificate(const TavWireSecurityRecord* record, std::string_view& security);
   TavError DecodeCertFromToken(const TavWireSecurityRecord* record, std::string_view& security);

   size_t FoundCount() const { return _found.size(); }
   uint32_t NextIndex() const { return _nextIndex; }
   bool AnotherFoundEndpointRemains() const { return _nextIndex < _found.size(); }
   const TavWireSecurityRecord* CurrentSecurity() const { return _currentSecurity; }
   ActivateGroupSpecInt* Spec() const { return _spec.get(); }

private:
   Kernix::Ref<ActivateGroupSpecInt> _spec;
   TavWireType::GroupId _groupId;
   TavShared::SecureBytes _brokerBuffer;
   bool _brokerReplyStored = false;
   std::vector<std::pair<const TavWireBrokerEndpoint*, const TavWireSecurityRecord*>> _found;
   uint32_t _nextIndex = 0;
   const TavWireSecurityRecord* _currentSecurity = nullptr;
   TavShared::SecureBytes _certificate;
};

// Installs the key broker tokens are verified with: a PEM public key for
// RS/ES/PS algorithms or the shared secret for HS algorithms. Safe on any
// thread; an empty key removes it.
extern "C" void TavWireProtocolClient_SetBrokerTokenKey(const char* key, size_t length);

// Installs where the key of a broker comes from, by the broker's name (the
// token's "iss"); a token of a broker the lookup does not know is refused.
// While a lookup is installed it is used instead of the single key above.
// The lookup runs on the activation's thread and must not block for long;
// an empty function removes it.
using TavWireProtocolClient_BrokerKeyLookup = std::function<bool(const std::string& broker, std::string& key)>;
void TavWireProtocolClient_SetBrokerTokenKeyLookup(TavWireProtocolClient_BrokerKeyLookup lookup);
