#include "server/storage/QcfProcessor.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/regex.hpp>
#include <fstream>
#include <sstream>

#include "platform/helpers/Glosa.h"
#include "platform/kernix/Logger.h"
#include "shared/TavLogger.h"

namespace TavServer {

using Kernix::Service::Log;

std::string PsfFileName(const std::string& identifier)
{
   return "tav-persistent-state-" + identifier.substr(0, 63) + ".psf";
}

namespace {

struct ICaseLess {
   bool operator()(const std::string& a, const std::string& b) const
   {
      return boost::algorithm::ilexicographical_compare(a, b);
   }
};

bool IEq(const std::string& a, const char* b) { return boost::algorithm::iequals(a, b); }

const boost::regex& Re(const char* pattern, bool icase = true)
{
   // Patterns are fixed: compile each once per process.
   static thread_local std::map<std::pair<std::string, bool>, boost::regex> cache;
   auto key = std::make_pair(std::string(pattern), icase);
   auto it = cache.find(key);
   if (it == cache.end()) {
      it =
         cache
            .emplace(key, boost::regex(pattern, icase ? boost::regex::perl | boost::regex::icase : boost::regex::perl))
            .first;
   }
   return it->second;
}

// The output dictionary: entries in insertion order, keys unique without
// regard to case (as the file format looks them up).
class OutputDict {
public:
   void Set(const std::string& key, const std::string& value)
   {
      auto it = _index.find(key);
      if (it != _index.end()) {
         _entries[it->second].second = value;
         return;
      }
      _index[key] = _entries.size();
      _entries.emplace_back(key, value);
   }
   TavError Render(std::string& out) const
   {
      RemBuf buf;
      RemBuf_Init(&buf);
      for (const auto& [k, v] : _entries) {
         if (!GlosLL_MarshalLine(&buf, k.c_str(), v.c_str())) {
            RemBuf_Destroy(&buf);
            return TavError::New().Comment("Cannot write key '%1' of the configuration file", k);
         }
      }
      out.assign(buf.data ? buf.data : "", buf.len);
      RemBuf_Destroy(&buf);
      return TavError::NONE;
   }

private:
   std::vector<std::pair<std::string, std::string>> _entries;
   std::map<std::string, size_t, ICaseLess> _index;
};

struct DeviceRecord {
   bool isDisk = false, startDisconnected = false, isFloppy = false, isCdrom = false, isClientDevice = false;
   bool pathAssigned = false;
   std::string fileName;
   std::map<std::string, std::string> keys;
   bool diskMapped = false;
};

std::string BaseName(const std::string& path)
{
   const size_t slash = path.find_last_of('/');
   return slash == std::string::npos ? path : path.substr(slash + 1);
}

class QcfProcessorImpl : public Kernix::ObjectImpl, public QcfProcessor {
public:
   QcfProcessorImpl(const std::string& fileName, const Options& o, const DormantSpec* dormant)
      : _fileName(fileName),
        _o(o),
        _hasDormant(dormant != nullptr)
   {
      if (dormant) {
         _dormant = *dormant;
      }
   }

   TavError AddData(const uint8_t* data, uint32_t offset, uint32_t length, bool endOfFile) override
   {
      const size_t need = static_cast<size_t>(offset) + length + 1;
      if (_input.size() < need) {
         try {
            _input.resize(need, 0);
         } catch (const std::bad_alloc&) {
            return TavError::New().Comment("Failed to allocate memory to buffer qcf file %1", _fileName);
         }
         _input[offset + length] = 0;
      }
      std::copy(data, data + length, _input.begin() + offset);
      if (!endOfFile) {
         return TavError::NONE;
      }
      Glosa_Dict* in = Glosa_Create();
      if (in == nullptr) {
         return TavError::NewErrno(ENOMEM).Comment("While parsing qcf file %1", _fileName);
      }
      _input.push_back(0);
      const bool parsed = Glosa_LoadFromBuffer(in, reinterpret_cast<const char*>(_input.data()), 1) == 1;
      if (!parsed) {
         Glosa_Free(in);
         _input.clear();
         return TavError::New().Comment("Cannot parse qcf file %1", _fileName);
      }
      _out = std::make_unique<OutputDict>();
      _out->Set(".encoding", "UTF-8");
      Glosa_Iterate(
         in,
         [](const char* name, const char* value, uint8_t, int, void* ctx) {
            static_cast<QcfProcessorImpl*>(ctx)->ProcessKey(name, value);
            return 0;
         },
         this, 1);
      Glosa_Free(in);
      _input.clear();
      return TavError::NONE;
   }

   TavError Flush(uint8_t* buffer, uint32_t& length, bool& endOfFile) override
   {
      endOfFile = false;
      if (_out) {
         RenderDevices();
         TavError err = _out->Render(_text);
         _out.reset();
         if (err) {
            return err;
         }
         _readOffset = 0;
         _rendered = true;
      } else if (!_rendered) {
         return NotProcessed();
      }
      const size_t remaining = _text.size() - _readOffset;
      const uint32_t n = static_cast<uint32_t>(std::min<size_t>(length, remaining));
      std::copy(_text.begin() + _readOffset, _text.begin() + _readOffset + n, buffer);
      length = n;
      _readOffset += n;
      if (_readOffset == _text.size()) {
         endOfFile = true;
         _readOffset = 0;
      }
      return TavError::NONE;
   }

   TavError SetDiskPathById(const std::string& path, std::string& device, const std::string& diskId) override
   {
      if (!_out) {
         return NotProcessed();
      }
      auto it = _diskIds.find(diskId.substr(0, 64));
      if (it == _diskIds.end()) {
         return TavError::NewTav(TavErrorCode::NoSuchReplicatedDisk)
            .Comment("No disk with id (identifier=%1) (diskID=%2)", _fileName, diskId);
      }
      device = it->second;
      if (_devices.count(device) == 0) {
         // A second input (the image's own file, being repaired) that lost
         // a replicated disk's device gets the device back as the first
         // input had it.
         auto first = _firstDevices.find(device);
         if (first != _firstDevices.end()) {
            Log(TavLogger::ImageLog(), Kernix::Service::Logger::LEVEL_INFO,
                "Restoring device node '%1' of replicated disk %2 in qcf file '%3'", device, diskId, _fileName);
            _devices.emplace(device, first->second);
         }
      }
      return SetDevicePath(device, path);
   }

   TavError SetDevicePath(const std::string& device, const std::string& path) override
   {
      if (!_out) {
         return NotProcessed();
      }
      auto it = _devices.find(device);
      if (it == _devices.end()) {
         return TavError::NewTav(TavErrorCode::NoSuchReplicatedDisk)
            .Comment("Missing device node (identifier=%1) (device node=%2)", _fileName, device);
      }
      it->second.fileName = path;
      it->second.pathAssigned = true;
      if (!_o.dropUnassignedDisks) {
         _assigned[BaseName(path)] = device;
      }
      return TavError::NONE;
   }

   TavError SetRedoNotWithParent() override
   {
      if (!_out) {
         return NotProcessed();
      }
      _out->Set("snapshot.redoNotWithParent", "TRUE");
      return TavError::NONE;
   }

   TavError SetSbPolicyDeny(const std::string& value) override
   {
      if (!_out) {
         return NotProcessed();
      }
      _out->Set("sbpolicy.deny", value);
      return TavError::NONE;
   }

   void ClearDevices() override
   {
      _firstDevices = std::move(_devices);
      _devices.clear();
   }

private:
   TavError NotProcessed() const { return TavError::New().Comment("qcf file not completely processed"); }

   void Add(const std::string& key, const std::string& value)
   {
      Log(TavLogger::ImageLog(), Kernix::Service::Logger::LEVEL_TRIVIA,
          "%1: Adding key '%2' with value '%3' for qcf file '%4'.", "ProcessKey", key, value, _fileName);
      _out->Set(key, value);
   }
   void Removed(const std::string& key)
   {
      Log(TavLogger::ImageLog(), Kernix::Service::Logger::LEVEL_TRIVIA, "%1: Removing key '%2' from qcf file '%3'.",
          "ProcessKey", key, _fileName);
   }

   DeviceRecord& FindDevNodeInMap(const std::string& device)
   {
      auto it = _devices.find(device);
      if (it != _devices.end()) {
         return it->second;
      }
      Log(TavLogger::ImageLog(), Kernix::Service::Logger::LEVEL_TRIVIA,
          "%1: Adding device node '%2' for qcf file '%3'.", "FindDevNodeInMap", device, _fileName);
      DeviceRecord rec;
      rec.isFloppy = boost::algorithm::istarts_with(device, "floppy");
      rec.diskMapped = _o.keepReplicationFilter;
      return _devices.emplace(device, rec).first->second;
   }

   // Returns true when the key goes to the direct output unchanged.
   bool ProcessFiltersValue(DeviceRecord& rec, const std::string& key, const std::string& value)
   {
      const bool keep = _o.keepReplicationFilter && rec.diskMapped;
      if (boost::regex_match(value, Re("^\\s*tav_filter\\s*$"))) {
         return keep;
      }
      const std::string stripped =
         boost::regex_replace(value, Re("\\s*tav_filter\\s*,*|^\\s*,+\\s*|,*\\s*tav_filter\\s*|\\s*,+\\s*$"), "");
      if (stripped.empty()) {
         return false;
      }
      rec.keys[key] = (keep || stripped == value) ? value : stripped;
      return false;
   }

   // Returns whether the rule claimed the key; `add` and `value` say what
   // goes to the direct output.
   bool ProcessFilterKey(const std::string& key, std::string& value, bool& add)
   {
      if (key == "uq_protection_policy") {
         add = false;
         return true;
      }
      if (_hasDormant) {
         const char* replacement = nullptr;
         std::string gid;
         if (boost::regex_match(key, Re("^tav_filter\\.destination\\s*$"))) {
            replacement = "127.0.0.2";
         } else if (boost::regex_match(key, Re("^tav_filter\\.rpo\\s*$"))) {
            replacement = "0";
         } else if (boost::regex_match(key, Re("^tav_filter\\.gid\\s*$"))) {
            gid = _dormant.groupId;
            replacement = gid.c_str();
         }
         if (replacement) {
            value = replacement;
            add = _o.keepReplicationFilter;
            return true;
         }
      }
      if (boost::regex_match(key, Re("^tav_filter\\..*$"))) {
         add = _o.keepReplicationFilter;
         return true;
      }
      boost::smatch m;
      const char* patterns[] = {"^(scsi\\d+:\\d+)\\.tav_filter\\.(.*)$", "^(nvme\\d+:\\d+)\\.tav_filter\\.(.*)$",
                                "^(ide\\d+:\\d+)\\.tav_filter\\.(.*)$", "^(sata\\d+:\\d+)\\.tav_filter\\.(.*)$"};
      for (const char* p : patterns) {
         if (!boost::regex_match(key, m, Re(p))) {
            continue;
         }
         const std::string device = m[1];
         const std::string sub = m[2];
         add = _o.keepReplicationFilter;
         if (IEq(sub, "rdid")) {
            DeviceRecord& rec = FindDevNodeInMap(device);
            rec.isDisk = true;
            _diskIds[value] = device;
            if (_hasDormant) {
               rec.diskMapped = false;
               for (const auto& [src, dst] : _dormant.diskMappings) {
                  if (src == value) {
                     value = dst;
                     rec.diskMapped = true;
                     break;
                  }
               }
               if (!rec.diskMapped) {
                  // An unmapped disk must not keep the filter on any of its
                  // filter lists collected so far.
                  auto keys = rec.keys;
                  for (const auto& [k, v] : keys) {
                     if (boost::algorithm::iends_with(k, ".filters")) {
                        rec.keys.erase(k);
                        if (ProcessFiltersValue(rec, k, v)) {
                           Add(k, v);
                        }
                     }
                  }
                  add = false;
               }
            }
         } else if (IEq(sub, "persistent") && _hasDormant) {
            boost::smatch pm;
            if (boost::regex_search(value, pm, Re("/?([\\w\\-]+\\.psf)\\s*$", false))) {
               const std::string file = pm[1];
               bool found = false;
               for (const auto& [src, dst] : _dormant.diskMappings) {
                  if (PsfFileName(src) == file) {
                     value.replace(static_cast<size_t>(pm.position(1)), file.size(), PsfFileName(dst));
                     found = true;
                     break;
                  }
               }
               if (!found) {
                  add = false;
               }
            }
         }
         return true;
      }
      return false;
   }

   bool ProcessDeviceKey(const std::string& key, const std::string& value, bool& add)
   {
      std::vector<const char*> patterns = {"^(.*)(scsi\\d+:\\d+)(.*)$", "^(.*)(nvme\\d+:\\d+)(.*)$",
                                           "^(.*)(ide\\d+:\\d+)(.*)$", "^(.*)(sata\\d+:\\d+)(.*)$",
                                           "^(.*)(floppy\\d+)(.*)$"};
      if (_o.disconnectNetworkAdapters) {
         patterns.push_back("^(.*)(ethernet\\d+)(.*)$");
      }
      boost::smatch m;
      for (size_t i = 0; i < patterns.size(); ++i) {
         if (!boost::regex_match(key, m, Re(patterns[i]))) {
            continue;
         }
         const std::string device = m[2];
         const std::string suffix = m[3];
         DeviceRecord& rec = FindDevNodeInMap(device);
         add = false;
         if (i == 5) {
            rec.startDisconnected = true;
            if (!IEq(suffix, ".startConnected")) {
               rec.keys[key] = value;
            }
            return true;
         }
         if (IEq(suffix, ".filters")) {
            add = ProcessFiltersValue(rec, key, value);
         } else if (IEq(suffix, ".mode") && _o.forcePersistentMode) {
            rec.keys[key] = "persistent";
         } else if (IEq(suffix, ".fileName")) {
            rec.fileName = value;
            if (boost::regex_match(value, Re("^(.*)\\.zimg\\s*$", false))) {
               rec.isDisk = true;
            }
         } else if (IEq(suffix, ".deviceType")) {
            if (value == "cdrom-image" || value == "cdrom-raw" || value == "atapi-cdrom" || value == "scsi-cdrom") {
               rec.isCdrom = true;
            }
            rec.keys[key] = value;
         } else if (IEq(suffix, ".clientDevice")) {
            rec.isClientDevice = IEq(value, "true");
            rec.keys[key] = value;
         } else if (IEq(suffix, ".qSpark.enabled")) {
            rec.keys[key] = "FALSE";
         } else {
            rec.keys[key] = value;
         }
         return true;
      }
      return false;
   }

   void ProcessKey(const std::string& key, const std::string& original)
   {
      std::string value = original;
      bool add = true;
      if (ProcessFilterKey(key, value, add) || ProcessDeviceKey(key, value, add)) {
         // decided by the rule
      } else {
         static const char* removed[] = {"checkpoint.vmState",
                                         "checkpoint.vmState.readOnly",
                                         "snapshot.helperUID",
                                         "uuid.location",
                                         "workingDir",
                                         "vm.genid",
                                         "vm.genidX",
                                         "^ethernet\\d+\\.nxl\\.portId$",
                                         "^ethernet\\d+\\.nxl\\.connectionId$"};
         for (const char* p : removed) {
            if (boost::regex_match(key, Re(p))) {
               add = false;
            }
         }
         if (IEq(key, "dataSetsMgr.diskStoreFile") && !_o.keepDiskStoreFile) {
            add = false;
         } else if (IEq(key, "dataSetsMgr.vmStoreFile") && !_o.keepVmStoreFile) {
            add = false;
         } else if (IEq(key, "snapshot.redoNotWithParent") && _o.dropRedoNotWithParent) {
            add = false;
         }
      }
      if (add) {
         Add(key, value);
      } else {
         Removed(key);
      }
   }

   void RenderDevices()
   {
      unsigned counter = 0;
      for (auto& [device, rec] : _devices) {
         if (rec.isDisk && !rec.fileName.empty() && !rec.pathAssigned && _o.dropUnassignedDisks) {
            Log(TavLogger::ImageLog(), Kernix::Service::Logger::LEVEL_TRIVIA,
                "%1: Skipping node '%2' for qcf file '%3'.", "Flush", device, _fileName);
            continue;
         }
         for (const auto& [k, v] : rec.keys) {
            Log(TavLogger::ImageLog(), Kernix::Service::Logger::LEVEL_TRIVIA, "%1: Adding key '%2' for qcf file '%3'.",
                "Flush", k, _fileName);
            _out->Set(k, v);
         }
         if (!rec.fileName.empty()) {
            if (!rec.isDisk && (rec.isFloppy || rec.isCdrom) && !rec.isClientDevice) {
               rec.fileName = "emptyBackingString";
            } else if (rec.isDisk && !rec.pathAssigned && _o.uniqueDiskFileNames) {
               std::string name = BaseName(rec.fileName);
               while (_assigned.count(name) != 0) {
                  Log(TavLogger::ImageLog(), Kernix::Service::Logger::LEVEL_INFO,
                      "%1: Path '%2' can't be assigned to '%3' as it is already assigned to '%4'", "Flush", name,
                      device, _assigned[name]);
                  name = _fileName + "_" + std::to_string(++counter) + ".zimg";
               }
               _assigned[name] = device;
               rec.fileName = name;
            }
            _out->Set(device + ".fileName", rec.fileName);
         }
         if (rec.startDisconnected) {
            _out->Set(device + ".startConnected", "FALSE");
         }
      }
      _devices.clear();
   }

   const std::string _fileName;
   const Options _o;
   const bool _hasDormant;
   DormantSpec _dormant;
   std::vector<uint8_t> _input;
   std::map<std::string, DeviceRecord, ICaseLess> _devices;
   // The first input's devices, once a second input started.
   std::map<std::string, DeviceRecord, ICaseLess> _firstDevices;
   std::map<std::string, std::string> _diskIds;
   std::unique_ptr<OutputDict> _out;
   std::string _text;
   size_t _readOffset = 0;
   bool _rendered = false;
   std::map<std::string, std::string> _assigned;
};

} // namespace

Kernix::Ref<QcfProcessor> QcfProcessor::Create(const std::string& fileName, const Options& options,
                                               const DormantSpec* dormant)
{
   return Kernix::Ref<QcfProcessor>(new QcfProcessorImpl(fileName, options, dormant));
}

TavError QcfProcessor::ReadKeys(const Path& file, const std::vector<std::string>& keys,
                                std::map<std::string, std::string>& out)
{
   std::ifstream in(file.FullPath(), std::ios::binary);
   if (!in) {
      return TavError::NewErrno(errno).Comment("On reading config file entries").Comment(file.FullPath());
   }
   std::stringstream ss;
   ss << in.rdbuf();
   Glosa_Dict* d = Glosa_Create();
   if (d == nullptr) {
      return TavError::NewErrno(ENOMEM).Comment("On reading config file entries");
   }
   if (Glosa_LoadFromBuffer(d, ss.str().c_str(), 1) != 1) {
      Glosa_Free(d);
      return TavError::New().Comment("On reading config file entries").Comment("Malformed line in %1", file.FullPath());
   }
   for (const auto& k : keys) {
      if (Glosa_IsDefined(d, k.c_str()) && out.count(k) == 0) {
         char* v = Glos_GetString(d, "", k.c_str());
         out[k] = v ? v : "";
         free(v);
      }
   }
   Glosa_Free(d);
   return TavError::NONE;
}

} // namespace TavServer
