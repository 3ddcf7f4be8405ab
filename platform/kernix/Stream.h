// Byte streams, server sockets and binding information: the interfaces the
// program's network front end implements and the platform's named-pipe
// sockets provide.
//
// Contract the system relies on:
//  - Completion functions are called exactly once, on a pool thread, never
//    inside the call that started the operation. The exception pointer is
//    null on success; it is valid only during the call.
//  - AsyncRead completes with up to len bytes (at least 1 on success); a
//    read at the end of the stream completes with a count of 0 and no
//    exception. AsyncWrite completes when all len bytes are written.
//  - At most one read and one write may be outstanding on a stream at a
//    time. Close cancels outstanding operations (their completions get a
//    CanceledException) and is idempotent.
//  - An operation a class does not support throws (the class names the
//    exception) and changes nothing.
//  - GetBindingInfo kinds: 0 TCP, 1 SSL (peer only), 2 named pipe.
#pragma once

#include "platform/kernix/Exception.h"
#include "platform/kernix/Object.h"

#include <cstdint>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace Kernix::Crypto {

class Certificate : public virtual Object {
public:
   virtual Ref<Certificate> GetParent() = 0;
   virtual std::vector<uint8_t> GetBlob() = 0;
   virtual void GetBlob(std::vector<uint8_t>& out) = 0;
   virtual std::string GetSSLThumbprint() = 0;
   // selector: digest name ("sha1", "sha256", ...).
   virtual std::string GetThumbprintByName(const std::string& selector) = 0;
   virtual int64_t GetNotBefore() = 0;
   virtual int64_t GetNotAfter() = 0;
   virtual std::string GetPublicKey() = 0;
   virtual bool Equals(Certificate* other) = 0;
   virtual std::string GetSubjectDN() = 0;
   virtual std::string GetIssuerDN() = 0;
   virtual std::string GetContentPEM() = 0;
   virtual bool CheckHostname(const std::string& name) = 0;
   virtual bool CheckIpAddress(const std::string& address) = 0;
};

} // namespace Kernix::Crypto

namespace Kernix::System {

class BindingInfo : public virtual Object {};

class TCPBindingInfo : public virtual BindingInfo {
public:
   virtual std::string GetAddress() = 0;
   virtual int GetPort() = 0;
};

class SSLBindingInfo : public virtual BindingInfo {
public:
   virtual std::string GetSubjectName() = 0;
   virtual Ref<Crypto::Certificate> GetPeerCertificate() = 0;
   virtual std::string GetSSLThumbprint() = 0;
   virtual bool IsCertificateTrusted() = 0;
   virtual bool IsMatchedByName(const std::string& name) = 0;
   virtual int GetCertificateErrors() = 0;
};

class NamedPipeBindingInfo : public virtual BindingInfo {
public:
   virtual std::string GetPath() = 0;
};

struct IoBuffer {
   const void* data;
   size_t length;
};

class Stream : public virtual Object {
public:
   enum BindingKind : int { BINDING_TCP = 0, BINDING_SSL = 1, BINDING_NAMED_PIPE = 2 };
   using WriteCompletion = std::function<void(Stream* stream, Exception* error)>;
   using ReadCompletion = std::function<void(Stream* stream, Exception* error, int count)>;

   // Synchronous forms: block the caller; throw on failure.
   virtual void Write(const void* data, int len) = 0;
   virtual void WriteV(const std::vector<IoBuffer>& buffers) = 0;
   virtual void AsyncWrite(const void* data, int len, WriteCompletion done) = 0;
   virtual void AsyncWriteV(const std::vector<IoBuffer>& buffers, WriteCompletion done) = 0;
   // Up to len bytes; 0 at the end of the stream.
   virtual int Read(void* data, int len) = 0;
   virtual void AsyncRead(void* data, int len, ReadCompletion done) = 0;
   // An operation that does not complete within the time fails with a
   // TimeoutException; message is logged at logLevel. 0 turns it off.
   virtual void SetWriteTimeout(int64_t us, int logLevel, const std::string& message) = 0;
   virtual void SetReadTimeout(int64_t us, int logLevel, const std::string& message) = 0;
   virtual void Close() = 0;
   virtual void GetBindingInfo(int kind, Ref<BindingInfo>& local, Ref<BindingInfo>& peer) = 0;
};

class ServerSocket : public virtual Object {
public:
   using AcceptCompletion = std::function<void(ServerSocket* socket, Exception* error, Stream* stream)>;

   virtual Ref<Stream> Accept() = 0;
   virtual void AsyncAccept(AcceptCompletion done) = 0;
   virtual void AsyncAcceptEx(AcceptCompletion done, int flags) = 0;
   virtual void Close() = 0;
};

class TCPServerSocket : public virtual ServerSocket {
public:
   virtual void Listen(const std::string& address, int port) = 0;
   virtual Ref<TCPBindingInfo> GetTCPBindingInfo() = 0;
   virtual void SetReceiveBufferSize(uint32_t bytes) = 0;
   virtual void SetSendBufferSize(uint32_t bytes) = 0;
   virtual void NativeSetSockOpt(int level, int name, const void* value, socklen_t length) = 0;
};

// A listening unix-domain stream socket at path (an existing socket file
// there is replaced). Throws SystemException when it cannot listen.
Ref<ServerSocket> CreateNamedPipeServerSocket(const std::string& path);
// A stream connected to the unix-domain socket at path. Throws
// SystemException when it cannot connect.
Ref<Stream> ConnectNamedPipe(const std::string& path);

} // namespace Kernix::System
