#include "platform/vesh/Vesh.h"

#include <openssl/evp.h>

struct Vesh_HashDesc {
   const EVP_MD* (*md)();
   size_t size;
};

struct VeshState {
   EVP_MD_CTX* ctx;
};

namespace {
const Vesh_HashDesc kSha512 = {&EVP_sha512, 64};
}

extern "C" {

const Vesh_HashDesc* Vesh_SHA512(void) { return &kSha512; }

size_t Vesh_DigestSize(const Vesh_HashDesc* desc) { return desc->size; }

VeshState* VeshState_Create(const Vesh_HashDesc* desc)
{
   if (desc == nullptr) {
      return nullptr;
   }
   EVP_MD_CTX* ctx = EVP_MD_CTX_new();
   if (ctx == nullptr) {
      return nullptr;
   }
   if (EVP_DigestInit_ex(ctx, desc->md(), nullptr) != 1) {
      EVP_MD_CTX_free(ctx);
      return nullptr;
   }
   return new VeshState{ctx};
}

void VeshState_Process(VeshState* state, const void* data, size_t n)
{
   if (n > 0) {
      EVP_DigestUpdate(state->ctx, data, n);
   }
}

void VeshState_Finish(VeshState* state, uint8_t* digest)
{
   unsigned int len = 0;
   EVP_DigestFinal_ex(state->ctx, digest, &len);
   VeshState_Destroy(state);
}

void VeshState_Destroy(VeshState* state)
{
   if (state != nullptr) {
      EVP_MD_CTX_free(state->ctx);
      delete state;
   }
}

} // extern "C"
