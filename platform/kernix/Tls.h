// Thread-local slots reached by key.
//
// Contract the system relies on:
//  - ReserveTlsKey returns a non-zero key, distinct from every key not yet
//    released; it throws SystemException when the process has no key left.
//  - Each thread sees its own value per key, nullptr until it sets one.
//    Values are not destroyed at thread exit (the owner frees them).
//  - ReleaseTlsKey returns a key; using it afterwards is undefined.
//  - All functions are safe on any thread.
#pragma once

#include <cstdint>

namespace Kernix::System {

using TlsKey = uintptr_t;

TlsKey ReserveTlsKey();
void ReleaseTlsKey(TlsKey key);
void* GetTlsValue(TlsKey key);
void SetTlsValue(TlsKey key, void* value);

} // namespace Kernix::System
