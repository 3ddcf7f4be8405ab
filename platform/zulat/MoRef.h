// A reference to a managed object: its type's wire name, its id and,
// optionally, the server that holds it.
//
// Contract the system relies on:
//  - _Clone returns this same object (copies of data objects share their
//    references); a MoRef is therefore never changed after it is shared.
//  - Two references are equal when type, id and server are.
#pragma once

#include <string>

#include "platform/zulat/Any.h"

namespace Zulat {

class MoRef : public Any {
public:
   MoRef(std::string type, std::string id, std::string serverGuid = std::string())
      : _type(std::move(type)),
        _id(std::move(id)),
        _server(std::move(serverGuid))
   {}

   const std::string& GetTypeName() const { return _type; }
   const std::string& GetId() const { return _id; }
   const std::string& GetServerGuid() const { return _server; }

   Type* _GetType() const override;
   Any* _Clone() const override { return const_cast<MoRef*>(this); }
   bool _IsEqual(const Any* other, bool onlySet) const override;

private:
   const std::string _type;
   const std::string _id;
   const std::string _server;
};

// A new reference (count 0).
inline MoRef* MakeMoRef(std::string type, std::string id) { return new MoRef(std::move(type), std::move(id)); }

} // namespace Zulat
