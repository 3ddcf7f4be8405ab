// The kelpd simulator's network file copies: the OLT manager's Copy_Task
// and the receiving end another host's agent writes through.
//
// Copy_Task ("spec" arguments: source, destination, kind "rawFile" or
// "virtualDisk" with diskKind, failFast, overwrite, and destinationCnx
// {host, port, ticket, sslThumbprint} when the destination is on another
// host) copies the files in order and starts a task that has ended: the
// outcome of the last file, or of the first failed one whose failFast is
// set. A file copy to this host copies on the spot; one to another host is
// posted to that host's agent through its tunnel (CONNECT "/agentTunnel",
// then TLS), whose certificate must have the connection's thumbprint, as
// OltReceiveFile with the connection's ticket. A virtual disk travels as
// its capacity and the chunks its chain holds and arrives as one base disk
// of its kind ("kvolFlat", "zeSparse", else sparse); a child disk (a spec
// with parentPath) travels as the chunks its own link holds and arrives as
// a child of that parent, which the destination must hold. Inventory keys read here:
//   "fileTasks": {"Copy_Task": {...}}  as for the file manager's calls
//
// OltReceiveFile (ticket, path, kind, diskKind, parentPath for a child,
// capacity in sectors, overwrite; "data" for a file, "chunk" {sector, data}
// for a disk; data in
// Base64) needs no session: the ticket, one this agent gave for the
// datastore whose folder holds the path or for the whole system, is the
// caller's right. A destination
// that exists is replaced only with overwrite. Tickets are never logged.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iomanip>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "platform/helpers/Mirl.h"
#include "platform/kernix/StringUtil.h"
#include "platform/parvlib/ParvLib.h"
#include "platform/peers/kelpd/Kelpd.h"

namespace Kelpd {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;

constexpr uint64_t kChunkSectors = 128; // 64 KiB

std::mutex gTicketLock;
// ticket -> the datastore folder it opens, none for a system ticket; a
// datastore without a folder gives a ticket that opens nothing.
std::map<std::string, std::optional<std::string>> gTickets;

// A failed file copy: the fault type the task reports and what it says.
struct CopyFailure {
   std::string faultType;
   std::string message;
};

CopyFailure FromErrorCode(const std::error_code& ec)
{
   if (ec == std::errc::no_such_file_or_directory)
      return {"FileNotFound", ec.message()};
   if (ec == std::errc::file_exists)
      return {"FileAlreadyExists", ec.message()};
   return {"CannotAccessFile", ec.message()};
}

std::string Thumbprint(X509* cert)
{
   unsigned char md[EVP_MAX_MD_SIZE];
   unsigned int n = 0;
   if (cert == nullptr || X509_digest(cert, EVP_sha1(), md, &n) != 1)
      return "";
   std::ostringstream os;
   for (unsigned int i = 0; i < n; ++i)
      os << (i ? ":" : "") << std::uppercase << std::hex << std::setw(2) << std::setfill('0') << int(md[i]);
   return os.str();
}

ParvLibError Sync(ParvLibError started, std::promise<ParvLibError>& done)
{
   return started == PARVLIB_ASYNC ? done.get_future().get() : started;
}

void Done(void* ctx, ParvLibError s) { static_cast<std::promise<ParvLibError>*>(ctx)->set_value(s); }

uint32_t DiskTypeOf(const std::string& kind)
{
   if (kind == "kvolFlat")
      return PARVLIB_DISKTYPE_FLAT;
   if (kind == "zeSparse")
      return PARVLIB_DISKTYPE_ZESPARSE;
   return PARVLIB_DISKTYPE_SPARSE;
}

// What a disk's chain holds, in chunks of kChunkSectors, and its capacity.
struct DiskContent {
   uint64_t capacity = 0; // sectors
   std::vector<std::pair<uint64_t, std::string>> chunks;
};

// topLinkOnly: the chunks the opened link itself holds (a child disk's
// own changes), else those of the whole chain.
ParvLibError ReadDisk(const std::string& path, bool topLinkOnly, DiskContent& out)
{
   ParvLibHandle h = nullptr;
   ParvLibError err = ParvLib_Open(path.c_str(), PARVLIB_OPEN_READ_ONLY, &h);
   if (err != PARVLIB_SUCCESS)
      return err;
   ParvLibInfo* info = nullptr;
   err = ParvLib_GetInfo(h, &info);
   if (err == PARVLIB_SUCCESS) {
      out.capacity = info->capacity;
      ParvLib_FreeInfo(info);
      uint64_t count = (out.capacity + kChunkSectors - 1) / kChunkSectors;
      Mirl_Vector* bits = nullptr;
      err = ParvLib_GetAllocatedChunks(h, 0, 0, kChunkSectors, 0, topLinkOnly ? PARVLIB_ALLOC_EXACT_LINKS : 0, 0, 0,
                                       &count, &bits);
      for (uint64_t i = 0; err == PARVLIB_SUCCESS && i < count; ++i) {
         if (!Mirl_Test(bits, i))
            continue;
         const uint64_t sector = i * kChunkSectors;
         const uint64_t n = std::min(kChunkSectors, out.capacity - sector);
         std::string data(n * PARVLIB_SECTOR_SIZE, '\0');
         std::promise<ParvLibError> read;
         err = Sync(ParvLib_Read(h, sector, n, data.data(), Done, &read), read);
         out.chunks.emplace_back(sector, std::move(data));
      }
      if (bits != nullptr)
         Mirl_Free(bits);
   }
   ParvLib_Close(h);
   return err;
}

// A disk's files: its descriptor and the data and map files beside it.
void RemoveDisk(const std::string& path)
{
   const fs::path p(path);
   const std::string stem = p.stem().string();
   std::error_code ec;
   fs::remove(p, ec);
   for (const char* part : {"-sparse.zimg", "-map.zimg"})
      fs::remove(p.parent_path() / (stem + part), ec);
}

ParvLibError CreateChildOf(const std::string& parent, const std::string& path)
{
   ParvLibHandle ph = nullptr;
   ParvLibError err = ParvLib_Open(parent.c_str(), PARVLIB_OPEN_READ_ONLY, &ph);
   if (err != PARVLIB_SUCCESS)
      return err;
   ParvLibCreateParam* param = nullptr;
   err = ParvLib_CreateChildCreateParam(ph, path.c_str(), &param);
   if (err == PARVLIB_SUCCESS) {
      err = ParvLib_CreateChild(ph, param, nullptr, nullptr);
      ParvLib_FreeCreateParam(param);
   }
   const ParvLibError closed = ParvLib_Close(ph);
   return err != PARVLIB_SUCCESS ? err : closed;
}

// A base disk of its kind, or, given a parent, a child of that disk; then
// the chunks of content written into it.
ParvLibError WriteDisk(const std::string& path, const std::string& kind, const std::string& parent,
                       const DiskContent& content)
{
   ParvLibError err = parent.empty() ? ParvLib_CreateDisk(path.c_str(), content.capacity, DiskTypeOf(kind), 0, 0)
                                     : CreateChildOf(parent, path);
   if (err != PARVLIB_SUCCESS)
      return err;
   ParvLibHandle h = nullptr;
   err = ParvLib_Open(path.c_str(), 0, &h);
   if (err != PARVLIB_SUCCESS)
      return err;
   for (const auto& [sector, data] : content.chunks) {
      if (err != PARVLIB_SUCCESS)
         break;
      std::promise<ParvLibError> written;
      err = Sync(ParvLib_Write(h, sector, data.size() / PARVLIB_SECTOR_SIZE, data.data(), Done, &written), written);
   }
   const ParvLibError closed = ParvLib_Close(h);
   return err != PARVLIB_SUCCESS ? err : closed;
}

// A link copied alone names the parent it is attached to at the destination.
bool IsChild(const std::string& parentPath) { return !parentPath.empty(); }

// Makes room for the destination: refused when it exists and may not be
// replaced, or when its folder is missing.
std::optional<CopyFailure> PrepareDestination(const std::string& local, bool overwrite, bool disk)
{
   std::error_code ec;
   if (!fs::is_directory(fs::path(local).parent_path(), ec))
      return CopyFailure{"FileNotFound", "No folder for " + local};
   if (fs::exists(local, ec)) {
      if (!overwrite)
         return CopyFailure{"FileAlreadyExists", local + " exists"};
      if (disk)
         RemoveDisk(local);
      else
         fs::remove(local, ec);
   }
   return std::nullopt;
}

std::optional<CopyFailure> CopyHere(const Zulat::SoapNode& spec, const std::string& source,
                                    const std::string& destination)
{
   const bool overwrite = spec.GetBool("overwrite");
   if (spec.Get("kind") == "rawFile") {
      std::error_code ec;
      fs::copy_file(source, destination, overwrite ? fs::copy_options::overwrite_existing : fs::copy_options::none, ec);
      return ec ? std::optional<CopyFailure>(FromErrorCode(ec)) : std::nullopt;
   }
   const bool child = IsChild(spec.Get("parentPath"));
   DiskContent content;
   if (ReadDisk(source, child, content) != PARVLIB_SUCCESS)
      return CopyFailure{"FileNotFound", "Cannot read the disk " + source};
   if (auto refused = PrepareDestination(destination, overwrite, true))
      return refused;
   const std::string parent = child ? LocalDatastorePath(spec.Get("parentPath")) : std::string();
   if (WriteDisk(destination, spec.Get("diskKind"), parent, content) != PARVLIB_SUCCESS)
      return CopyFailure{"CannotAccessFile", "Cannot write the disk " + destination};
   return std::nullopt;
}

// One request to another host's agent through its tunnel; the answer text.
// Throws std::runtime_error when the host cannot be reached or does not
// present the certificate the connection names.
std::string PostToHost(const Zulat::SoapNode& cnx, const std::string& body)
{
   const std::string host = cnx.Get("host");
   const std::string port = cnx.Get("port");
   asio::io_context io;
   asio::ip::tcp::socket socket(io);
   asio::ip::tcp::resolver resolver(io);
   asio::connect(socket, resolver.resolve(host, port));
   http::request<http::empty_body> connect{http::verb::connect, "/agentTunnel", 11};
   connect.set(http::field::host, host + ":" + port);
   http::write(socket, connect);
   beast::flat_buffer buffer;
   http::response_parser<http::empty_body> tunnel;
   tunnel.skip(true);
   http::read_header(socket, buffer, tunnel);
   if (tunnel.get().result() != http::status::ok)
      throw std::runtime_error("no tunnel to " + host + ":" + port);
   asio::ssl::context ctx(asio::ssl::context::tls_client);
   ctx.set_verify_mode(asio::ssl::verify_none); // the thumbprint is checked below
   asio::ssl::stream<asio::ip::tcp::socket&> tls(socket, ctx);
   tls.handshake(asio::ssl::stream_base::client);
   X509* cert = SSL_get1_peer_certificate(tls.native_handle());
   const std::string presented = Thumbprint(cert);
   X509_free(cert);
   const std::string pinned = cnx.Get("sslThumbprint");
   if (!pinned.empty() && presented != pinned)
      throw std::runtime_error("the host " + host + " presents another certificate");
   http::request<http::string_body> req{http::verb::post, "/agent", 11};
   req.set(http::field::host, host);
   req.set(http::field::content_type, "text/xml; charset=utf-8");
   req.body() = body;
   req.prepare_payload();
   http::write(tls, req);
   beast::flat_buffer in;
   http::response<http::string_body> res;
   http::read(tls, in, res);
   return res.body();
}

std::optional<CopyFailure> CopyToHost(const Zulat::SoapNode& spec, const Zulat::SoapNode& cnx,
                                      const std::string& source)
{
   const std::string kind = spec.Get("kind");
   std::vector<Zulat::SoapNode> args{Zulat::SoapNode("ticket", cnx.Get("ticket")),
                                     Zulat::SoapNode("path", spec.Get("destination")), Zulat::SoapNode("kind", kind),
                                     Zulat::SoapNode("overwrite", spec.Get("overwrite", "false"))};
   if (kind == "rawFile") {
      std::ifstream in(source, std::ios::binary);
      if (!in)
         return CopyFailure{"FileNotFound", "Cannot read " + source};
      std::ostringstream data;
      data << in.rdbuf();
      args.emplace_back("data", Kernix::StringUtil::Base64Encode(data.str()));
   } else {
      const std::string diskKind = spec.Get("diskKind");
      const bool child = IsChild(spec.Get("parentPath"));
      DiskContent content;
      if (ReadDisk(source, child, content) != PARVLIB_SUCCESS)
         return CopyFailure{"FileNotFound", "Cannot read the disk " + source};
      args.emplace_back("diskKind", diskKind);
      if (child)
         args.emplace_back("parentPath", spec.Get("parentPath"));
      args.emplace_back("capacity", std::to_string(content.capacity));
      for (const auto& [sector, data] : content.chunks) {
         Zulat::SoapNode& c = args.emplace_back("chunk");
         c.AddInt("sector", static_cast<int64_t>(sector));
         c.Add("data", Kernix::StringUtil::Base64Encode(data));
      }
   }
   try {
      const std::string answer =
         PostToHost(cnx, Zulat::WriteSoapCall(Zulat::MoRef("OltService", "oltService"), "OltReceiveFile", args));
      Zulat::ParseSoapAnswer(answer, "OltReceiveFile");
      return std::nullopt;
   } catch (const Zulat::MethodFault::Exception& e) {
      return CopyFailure{"NetworkCopyFault", e.GetMethodFault()->GetMessage()};
   } catch (const std::exception& e) {
      return CopyFailure{"NetworkCopyFault", e.what()};
   }
}

const PeerSim::Registrar sCopy("Copy_Task", [](PeerSim::CallContext& ctx) {
   bool overridden = false;
   Zulat::SoapNode task = OverriddenFileTask("Copy_Task", overridden);
   if (overridden)
      return task;
   std::optional<CopyFailure> last;
   std::string lastPath;
   for (const Zulat::SoapNode& spec : ctx.call.args) {
      if (spec.name != "spec")
         continue;
      const std::string source = LocalDatastorePath(spec.Get("source"));
      const Zulat::SoapNode* cnx = spec.Find("destinationCnx");
      ctx.server.Log("olt copy " + spec.Get("source") + " -> " + spec.Get("destination") +
                     (cnx ? " on " + cnx->Get("host") + ":" + cnx->Get("port") : std::string(" here")));
      lastPath = spec.Get("source");
      last = cnx ? CopyToHost(spec, *cnx, source) : CopyHere(spec, source, LocalDatastorePath(spec.Get("destination")));
      if (last) {
         ctx.server.Log("olt copy failed " + last->faultType + " " + last->message);
         if (spec.GetBool("failFast"))
            break;
      }
   }
   return last ? FailedFileTask("Copy_Task", last->faultType, lastPath, last->message)
               : FinishedFileTask("Copy_Task", std::error_code(), lastPath);
});

const PeerSim::Registrar sReceive(
   "OltReceiveFile",
   [](PeerSim::CallContext& ctx) {
      const std::string path = ctx.ArgText("path");
      const std::string local = fs::path(LocalDatastorePath(path)).lexically_normal().string();
      if (!TicketAllows(ctx.ArgText("ticket"), local)) {
         ctx.server.Log("olt receive refused " + path);
         PeerSim::Throw("NoPermission", "The ticket does not open " + path);
      }
      const bool disk = ctx.ArgText("kind") != "rawFile";
      if (auto refused = PrepareDestination(local, ctx.ArgText("overwrite") == "true", disk))
         PeerSim::Throw(refused->faultType, refused->message);
      if (!disk) {
         std::ofstream out(local, std::ios::binary | std::ios::trunc);
         out << Kernix::StringUtil::Base64Decode(ctx.ArgText("data"));
         if (!out.flush())
            PeerSim::Throw("CannotAccessFile", "Cannot write " + local);
      } else {
         // A child's parent is on this host already, inside what the
         // ticket opens.
         std::string parent;
         if (IsChild(ctx.ArgText("parentPath"))) {
            parent = fs::path(LocalDatastorePath(ctx.ArgText("parentPath"))).lexically_normal().string();
            if (!TicketAllows(ctx.ArgText("ticket"), parent))
               PeerSim::Throw("NoPermission", "The ticket does not open the parent " + ctx.ArgText("parentPath"));
         }
         DiskContent content;
         content.capacity = std::stoull(ctx.ArgText("capacity"));
         for (const Zulat::SoapNode& a : ctx.call.args) {
            if (a.name == "chunk")
               content.chunks.emplace_back(static_cast<uint64_t>(a.GetInt("sector")),
                                           Kernix::StringUtil::Base64Decode(a.Get("data")));
         }
         if (WriteDisk(local, ctx.ArgText("diskKind"), parent, content) != PARVLIB_SUCCESS)
            PeerSim::Throw("CannotAccessFile", "Cannot write the disk " + local);
      }
      ctx.server.Log("olt received " + path);
      return Zulat::SoapNode("returnval");
   },
   false);

} // namespace

void RecordTicket(const std::string& ticket, const std::optional<std::string>& folder)
{
   std::lock_guard<std::mutex> g(gTicketLock);
   gTickets[ticket] = folder;
}

bool TicketAllows(const std::string& ticket, const std::string& localPath)
{
   std::lock_guard<std::mutex> g(gTicketLock);
   auto it = gTickets.find(ticket);
   if (it == gTickets.end())
      return false;
   const std::optional<std::string>& folder = it->second;
   if (!folder)
      return true;
   return !folder->empty() && localPath.compare(0, folder->size() + 1, *folder + "/") == 0;
}

std::string DatastoreFolder(const std::string& moid)
{
   const PeerSim::ObjectModel model = GetServer().Model();
   auto it = model.find(moid);
   if (it == model.end())
      return "";
   auto summary = it->second.props.find("summary");
   const std::string url = summary == it->second.props.end() ? std::string() : summary->second.Get("url");
   if (url.empty())
      return "";
   return fs::path(LocalDatastorePath("[] " + url)).lexically_normal().string();
}

std::string OwnThumbprint()
{
   static const std::string thumbprint = [] {
      const std::string& path = GetServer().GetOptions().certPath;
      FILE* f = path.empty() ? nullptr : std::fopen(path.c_str(), "r");
      if (f == nullptr)
         return std::string();
      X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
      std::fclose(f);
      std::string text = Thumbprint(cert);
      X509_free(cert);
      return text;
   }();
   return thumbprint;
}

} // namespace Kelpd
