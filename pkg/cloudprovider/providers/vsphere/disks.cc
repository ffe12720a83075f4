// The vSphere volume plug-in's disks: VMDK files attached to a node's VM on
// a SCSI controller of the configured kind (one is added when none has
// room), found again by the UUID of their file, and created or deleted
// through the virtual disk manager in the datastore's "corvvols" folder.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <mutex>
#include <regex>

#include "base/log.h"
#include "base/strings/quote.h"
#include "base/strings/utf8.h"
#include "pkg/cloudprovider/providers/vsphere/metrics.h"
#include "pkg/cloudprovider/providers/vsphere/session.h"
#include "pkg/cloudprovider/providers/vsphere/vsphere.h"

namespace unicorv::pkg::cloudprovider::vsphere {
namespace {

// `s` quoted with every code point past ASCII as \uNNNN or \UNNNNNNNN, the
// form the "%+q" messages of vCenter names take; the rest as Quote gives it.
std::string QuoteToASCII(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    if (size_t n = base::strings::DecodeRune(s, i, &cp); n > 1) {
      // Four hex digits hold code points up to 0xFFFF; larger ones need the eight-digit \U form.
      out += cp <= 0xFFFF ? fmt::format("\\u{:04x}", cp) : fmt::format("\\U{:08x}", cp);
      i += n;
      continue;
    }
    size_t j = i + 1;  // ASCII and bytes that are not UTF-8
    while (j < s.size() && base::strings::DecodeRune(s, j, &cp) <= 1) ++j;
    const std::string q = base::strings::Quote(s.substr(i, j - i));
    // Quote wraps its answer in double quotes, so the first and last characters are dropped to
    // join the run to the text already in `out`.
    out.append(q, 1, q.size() - 2);
    i = j;
  }
  return out + "\"";
}

// A controller has 16 unit numbers, 0 to 15, and one of them belongs to the controller itself,
// which leaves 15 for devices. NextUnitNumber relies on the same arithmetic.
constexpr int kMaxDevicesPerController = 15;
// The limit covers SCSI controllers of all kinds on one VM together, not just those of the
// configured kind.
constexpr int kMaxControllers = 4;
// NextUnitNumber keeps this unit from being given to a disk, and CreateController puts the new
// controller on it, so both must use the same number.
constexpr int kControllerUnit = 7;
constexpr char kVolumesFolder[] = "corvvols";

std::string Lower(std::string s) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // byte of 0x80 or more would be where char is signed.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string WithVmdk(std::string path) {
  // An empty path stays empty, and a path already ending in ".vmdk" is unchanged, so applying this
  // twice does no harm. Another extension is kept and added to: "a.b" becomes "a.b.vmdk".
  if (!path.empty() && std::filesystem::path(path).extension() != ".vmdk") path += ".vmdk";
  return path;
}

// Controller key 1000 and unit 1 give "disk-1000-1". A negative unit, meaning none, is printed as
// 0.
std::string DiskName(const Device& d) { return fmt::format("disk-{}-{}", d.controller_key, d.unit < 0 ? 0 : d.unit); }

const char* ControllerClass(std::string_view kind) {
  // Any kind other than "lsilogic-sas" yields the paravirtual class. For the two classes named
  // here, DeviceKind maps the class back to "lsilogic-sas" or "pvscsi".
  return kind == "lsilogic-sas" ? "VirtualLsiLogicSASController" : "ParaVirtualSCSIController";
}

// `s` in back quotes, as a name is shown where no escape is needed; a text
// holding a back quote, a control character or bytes that are not UTF-8 is
// double-quoted with escapes instead.
std::string BackQuoted(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t n = base::strings::DecodeRune(s, i, &cp);
    // The n == 0 test must come before the advance by n below, or a byte that does not decode
    // would keep the loop in place forever. A tab is the one control character below 0x20 that may
    // stay in back quotes.
    if (n == 0 || cp == '`' || cp == 0xFEFF || cp == 0x7F || (cp < 0x20 && cp != '\t')) {
      return base::strings::Quote(s);
    }
    i += n;
  }
  return "`" + std::string(s) + "`";
}

// An attachment check that could not tell: logged alike for every caller.
base::Status CheckFailed(base::Status st) {
  base::LogError("Failed to check whether disk is attached. err: {}", st.message());
  // The status goes back unchanged, so a caller can log and return in one statement and the error
  // code is kept.
  return st;
}

// The datastore name in a path's brackets.
base::Result<std::string> DatastoreOf(const std::string& path) {
  if (!path.starts_with("[")) return base::InvalidArgument("Failed to parse vmDiskPath");
  auto end = path.find(']');
  if (end == std::string::npos) return base::InvalidArgument("Failed to parse vmDiskPath");
  // For "[ds1] corvvols/a.vmdk" the closing bracket is at index 4, so three characters from index
  // 1 give "ds1". A cluster prefix would be kept, which is why AttachDiskStep passes a path
  // already stripped by RemoveClusterFromVDiskPath.
  return path.substr(1, end - 1);
}

}  // namespace

// Reduces an inventory class name to a short lower-case kind, which the controller filters below
// compare against. The two SCSI classes come first because the general trimming would give
// "paravirtualscsi" and "lsilogicsas", spellings the filters do not accept.
std::string DeviceKind(const std::string& type) {
  if (type == "ParaVirtualSCSIController") return "pvscsi";
  if (type == "VirtualLsiLogicSASController") return "lsilogic-sas";
  // Every network card class of the inventory, whatever its name says.
  static constexpr std::string_view kEthernetCards[] = {"VirtualE1000",  "VirtualE1000e",  "VirtualPCNet32",
                                                        "VirtualVmxnet", "VirtualVmxnet2", "VirtualVmxnet3",
                                                        "VirtualVmxnet3Vrdma"};
  if (type.find("Ethernet") != std::string::npos ||
      std::find(std::begin(kEthernetCards), std::end(kEthernetCards), type) != std::end(kEthernetCards)) {
    return "ethernet";
  }
  std::string t = type;
  // The longer prefix is tested first, since "Virtual" matches these names too and would leave
  // "Machine" behind. "VirtualMachineVideoCard" becomes "video".
  if (t.starts_with("VirtualMachine")) {
    t.erase(0, 14);
  } else if (t.starts_with("Virtual")) {
    t.erase(0, 7);
  }
  // At most one suffix is cut: "VirtualLsiLogicController" ends up as "lsilogic" and
  // "VirtualSCSIController" as "scsi".
  for (std::string_view suffix : {"Card", "Device", "Controller"}) {
    if (t.ends_with(suffix)) {
      t.resize(t.size() - suffix.size());
      break;
    }
  }
  return Lower(t);
}

// The result points into `devices` and copies nothing, so the vector must outlive it and must not
// be replaced or grown while the pointers are in use.
std::vector<const Device*> SCSIControllers(const std::vector<Device>& devices) {
  std::vector<const Device*> out;
  for (const auto& d : devices) {
    const std::string k = DeviceKind(d.type);
    if (k == "scsi" || k == "pvscsi" || k == "lsilogic" || k == "buslogic" || k == "lsilogic-sas") out.push_back(&d);
  }
  return out;
}

// `kind` has to be spelled as DeviceKind spells it, for instance "pvscsi" and not the class name;
// an unknown kind gives an empty list.
std::vector<const Device*> SCSIControllersOfType(const std::vector<Device>& devices, std::string_view kind) {
  std::vector<const Device*> out;
  for (const Device* d : SCSIControllers(devices)) {
    if (DeviceKind(d->type) == kind) out.push_back(d);
  }
  return out;
}

const Device* AvailableSCSIController(const std::vector<const Device*>& controllers) {
  for (const Device* c : controllers) {
    // The controller's own device list is counted, so 14 attached devices still leave room and 15
    // do not. The first controller with room wins, whatever the load on the later ones.
    if (static_cast<int>(c->devices.size()) < kMaxDevicesPerController) return c;
  }
  return nullptr;
}

// Marks the units in use on this controller and returns the lowest free one. With disks on units 0
// and 1 the answer is 2; with 0 to 6 in use it is 8, because 7 is reserved. `devices` must be a
// current list, or a unit already in use could be handed out.
base::Result<int> NextUnitNumber(const std::vector<Device>& devices, const Device& controller) {
  bool taken[16] = {};
  taken[kControllerUnit] = true;
  for (const auto& d : devices) {
    // The range test keeps the index inside the array; a device without a unit number blocks no
    // slot.
    if (d.controller_key == controller.key && d.unit >= 0 && d.unit < 16) taken[d.unit] = true;
  }
  for (int u = 0; u < 16; ++u) {
    if (!taken[u]) return u;
  }
  return base::ResourceExhausted(
      fmt::format("SCSI Controller with key={} does not have any available slots (LUN).", controller.key));
}

std::string RemoveClusterFromVDiskPath(const std::string& path) {
  // The match is lazy and ends at the first closing bracket, so brackets later in a file name are
  // not drawn in. The expression is compiled once and shared by later calls.
  static const std::regex kBrackets(R"(\[(.*?)\])");
  std::smatch m;
  if (!std::regex_search(path, m, kBrackets)) return path;
  const std::string inside = m[1].str();
  // Keeps what follows the last slash in the brackets: "[cluster/ds1] corvvols/a.vmdk" becomes
  // "[ds1] corvvols/a.vmdk". Without a slash `last` equals `inside` and the path is returned as it
  // came, so stripping a path twice is harmless.
  const std::string last = inside.substr(inside.rfind('/') == std::string::npos ? 0 : inside.rfind('/') + 1);
  if (last == inside) return path;
  std::string out = path;
  out.replace(out.find(inside), inside.size(), last);
  return out;
}

// Brings UUIDs to one spelling so that they can be compared as strings: "60 00 C2-9d" becomes
// "6000c29d". Both sides of the comparison in DiskOf pass through here.
std::string FormatVirtualDiskUUID(std::string uuid) {
  std::erase(uuid, ' ');
  std::erase(uuid, '-');
  return Lower(uuid);
}

// Takes one snapshot of the VM's hardware. The list does not follow later changes, so code that
// reconfigures the VM must read it again before relying on keys or units.
base::Result<std::vector<Device>> VSphere::ReadDevices(Session& s, const MoRef& vm) {
  UNICORV_ASSIGN_OR_RETURN(auto answer, s.Property(vm, "config.hardware.device"));
  const XmlElement* val = ValOf(answer);
  if (!val) {
    // The machine's connection state says why vCenter has no configuration.
    std::string state;
    // This second query only enriches the error text. If it fails, the state stays empty and the
    // caller still gets the Unavailable error.
    if (auto c = s.Property(vm, "summary.runtime.connectionState"); c.ok()) {
      if (const XmlElement* v = ValOf(*c)) state = v->text;
    }
    return base::Unavailable(fmt::format("{} Config is not available, connectionState={}", vm.value, state));
  }
  std::vector<Device> out;
  for (const auto& e : val->children) {
    Device d;
    d.type = e.Attr("type");
    d.key = std::atoi(e.Text("key").c_str());
    d.controller_key = std::atoi(e.Text("controllerKey").c_str());
    // Unit and bus are set only when the element is present. Converting an empty text would give
    // 0, which is a valid unit and a valid bus.
    if (const auto u = e.Text("unitNumber"); !u.empty()) d.unit = std::atoi(u.c_str());
    if (const auto b = e.Text("busNumber"); !b.empty()) d.bus = std::atoi(b.c_str());
    for (const XmlElement* k : e.All("device")) d.devices.push_back(std::atoi(k->text.c_str()));
    if (const XmlElement* b = e.Child("backing")) {
      d.backing_type = b->Attr("type");
      d.file = b->Text("fileName");
      d.uuid = b->Text("uuid");
    }
    out.push_back(std::move(d));
  }
  return out;
}

// Finds the VM by name and reads its devices in one go. The datacenter is returned as well because
// calls that take a datastore path need it to resolve the path.
base::Result<VSphere::VmDevices> VSphere::Devices(Session& s, const std::string& vm_name) {
  VmDevices out;
  UNICORV_ASSIGN_OR_RETURN(auto ref, VirtualMachineByName(s, vm_name));
  out.datacenter = ref.datacenter;
  out.vm = ref.vm;
  UNICORV_ASSIGN_OR_RETURN(out.devices, ReadDevices(s, out.vm));
  return out;
}

// A clock set in `s_` replaces the real one for both the metrics and the waiting in WaitTask.
base::clock::Clock& VSphere::clock() const { return s_.clock ? *s_.clock : base::clock::RealClock::Get(); }

void VSphere::Record(std::string_view name, base::clock::SteadyTime start, const base::Status& err) const {
  RecordMetric(name, TimeTaken(start, clock().SteadyNow()), err);
}

// Success means that vCenter accepted the request, not that the work is done; the outcome is known
// only after WaitTask. `params` is inserted as XML, so callers escape any names they put in it.
base::Result<MoRef> VSphere::StartTask(Session& s, std::string_view method, const MoRef& self,
                                       const std::string& params) {
  UNICORV_ASSIGN_OR_RETURN(auto res, s.soap->Call(method, self, params));
  const XmlElement* task = res.Child("returnval");
  if (!task) return base::Unavailable(fmt::format("{} answered no task", method));
  return MoRefOf(*task);
}

// Polls the task until it succeeds, fails or the time is up. A missing answer value or any other
// state counts as still running. Giving up does not cancel the task, which may still finish on the
// server after DeadlineExceeded is returned.
base::Status VSphere::WaitTask(Session& s, const MoRef& task, MoRef* result) {
  const auto deadline = clock().Now() + s_.task_timeout;
  for (;;) {
    UNICORV_ASSIGN_OR_RETURN(auto answer, s.Property(task, "info"));
    const XmlElement* info = ValOf(answer);
    const std::string state = info ? info->Text("state") : "";
    if (state == "success") {
      // Both the result element and the caller's pointer are optional, so a task without a result
      // still succeeds and leaves `*result` untouched.
      if (const XmlElement* r = info->Child("result"); r && result) *result = MoRefOf(*r);
      return base::OkStatus();
    }
    if (state == "error") {
      const XmlElement* err = info->Child("error");
      return base::Aborted(err ? err->Text("localizedMessage") : "task failed");
    }
    // The deadline is tested after the state has been read, so the task is looked at at least
    // once, even with a timeout of zero.
    if (clock().Now() >= deadline) return base::DeadlineExceeded(fmt::format("timed out waiting for task {}", task.value));
    clock().Sleep(s_.task_poll);
  }
}

// Applies one device change and blocks until its task ends, so a device list read afterwards
// reflects it.
base::Status VSphere::Reconfigure(Session& s, const MoRef& vm, const std::string& device_change) {
  UNICORV_ASSIGN_OR_RETURN(auto task, StartTask(s, "ReconfigVM_Task", vm, "<spec>" + device_change + "</spec>"));
  return WaitTask(s, task);
}

base::Status VSphere::MakeDirectory(Session& s, const MoRef& dc, const std::string& path) {
  auto dir = s.soap->Call("MakeDirectory", s.file_manager,
                          "<name>" + XmlEscape(path) + "</name>" + MoRefXml("datacenter", dc) +
                              "<createParentDirectories>false</createParentDirectories>");
  // A folder that is already there counts as success, which lets CreateVolumeStep call this before
  // each plain disk creation. Parents are not created, so the path may add just one level.
  if (!dir.ok() && FaultType(dir.status()) != "FileAlreadyExists") {
    base::LogError("Cannot create dir {}. err {}", base::strings::Quote(path), dir.status().message());
    return dir.status();
  }
  UNICORV_V(4)("Created dir with path as {}", QuoteToASCII(path));
  return base::OkStatus();
}

base::Result<std::string> VSphere::DiskUUIDByPath(Session& s, std::string path, const MoRef& dc) {
  path = WithVmdk(std::move(path));
  auto res = s.soap->Call("QueryVirtualDiskUuid", s.virtual_disk_manager,
                          "<name>" + XmlEscape(path) + "</name>" + MoRefXml("datacenter", dc));
  const XmlElement* ret = res.ok() ? res->Child("returnval") : nullptr;
  // A failed call and an answer without a value give the same error, so the caller cannot tell a
  // missing file from a connection problem here.
  if (!ret) return ErrDiskUUIDMissing();
  return FormatVirtualDiskUUID(ret->text);
}

// There are three outcomes: an error when the file's UUID cannot be read, a null pointer when it
// is known but no device carries it, and otherwise a pointer into `devices`. Callers must keep the
// first two apart, since an error does not mean that the disk is detached.
base::Result<const Device*> VSphere::DiskOf(Session& s, const std::string& path, const std::vector<Device>& devices,
                                            const MoRef& dc, bool detaching) {
  const std::string stripped = RemoveClusterFromVDiskPath(path);
  auto uuid = DiskUUIDByPath(s, stripped, dc);
  if (!uuid.ok()) {
    // A detach only warns: the disk may be gone with its file.
    if (detaching) {
      base::LogWarning("disk uuid not found for {} ", stripped);
    } else {
      base::LogError("disk uuid not found for {}. err: {}", stripped, uuid.status().message());
    }
    return uuid.status();
  }
  for (const auto& d : devices) {
    // The type tests come first so that UUIDs are compared just for disks with this backing;
    // another device or backing is passed over.
    if (d.type == "VirtualDisk" && d.backing_type == "VirtualDiskFlatVer2BackingInfo" &&
        FormatVirtualDiskUUID(d.uuid) == *uuid) {
      return &d;
    }
  }
  // The cast gives the null pointer its type, so that the result holds a successful "not attached"
  // answer.
  return static_cast<const Device*>(nullptr);
}

base::Result<Device> VSphere::CreateController(Session& s, const MoRef& vm) {
  UNICORV_ASSIGN_OR_RETURN(auto devices, ReadDevices(s, vm));
  auto controllers = SCSIControllers(devices);
  // The check precedes the search for a bus number and also bounds it: with at most three
  // controllers present, one of the buses 0 to 3 must be free.
  if (static_cast<int>(controllers.size()) >= kMaxControllers) {
    return base::ResourceExhausted(fmt::format(
        "SCSI Controller Limit of {} has been reached, cannot create another SCSI controller", kMaxControllers));
  }
  int bus = 0;
  while (std::any_of(controllers.begin(), controllers.end(), [&](const Device* c) { return c->bus == bus; })) ++bus;
  const char* cls = ControllerClass(cfg_.SCSIControllerType);
  // The negative key is a placeholder for a device that does not exist yet; vCenter assigns the
  // real key, which is why the devices are read again below.
  auto st = Reconfigure(s, vm,
                        fmt::format(R"(<deviceChange><operation>add</operation><device xsi:type="{}">)"
                                    "<key>-44</key><controllerKey>100</controllerKey><unitNumber>{}</unitNumber>"
                                    "<busNumber>{}</busNumber><hotAddRemove>true</hotAddRemove>"
                                    "<sharedBus>noSharing</sharedBus></device></deviceChange>",
                                    cls, kControllerUnit, bus));
  if (!st.ok()) {
    UNICORV_V(1)("cannot add SCSI controller to vm - {}", st.message());
    return st;
  }
  UNICORV_ASSIGN_OR_RETURN(auto after, ReadDevices(s, vm));
  // The task does not hand back the new device, so the last one of the class in the fresh list is
  // taken as the controller just added.
  for (auto it = after.rbegin(); it != after.rend(); ++it) {
    if (it->type == cls) return *it;
  }
  return ErrNoDevices();
}

// Picks the device as CreateController does, the last of the controller's type, so `devices` must
// have been read after the controller was added. The outcome of the removal is dropped, so the
// caller's own error is the one reported.
void VSphere::CleanUpController(Session& s, const Device& controller, const std::vector<Device>& devices,
                                const MoRef& vm) {
  const Device* last = nullptr;
  for (const auto& d : devices) {
    if (d.type == controller.type) last = &d;
  }
  if (!last) return;
  (void)Reconfigure(s, vm,
                    fmt::format(R"(<deviceChange><operation>remove</operation><device xsi:type="{}">)"
                                "<key>{}</key></device></deviceChange>",
                                last->type, last->key));
}

base::Result<std::pair<std::string, std::string>> VSphere::AttachDisk(const std::string& vmdk,
                                                                      const std::string& policy_id,
                                                                      const std::string& node) {
  const auto start = clock().SteadyNow();
  auto res = AttachDiskStep(vmdk, policy_id, node);
  // This covers the whole operation, login and lookups included, while the "AttachVolume" metric
  // in the step times the reconfiguration alone. The other operations split their metrics in the
  // same way.
  Record("AttachVolumeOperation", start, res.status());
  return res;
}

base::Status VSphere::DetachDisk(const std::string& vmdk, const std::string& node) {
  const auto start = clock().SteadyNow();
  auto st = DetachDiskStep(vmdk, node);
  Record("DetachVolumeOperation", start, base::OkStatus());  // latency only, whatever the outcome
  return st;
}

base::Result<bool> VSphere::DiskIsAttached(const std::string& vmdk, const std::string& node) {
  const auto start = clock().SteadyNow();
  auto all = Attached({vmdk}, node, true);
  Record("DiskIsAttachedOperation", start, all.status());
  if (!all.ok()) return all.status();
  // Attached stores an entry for each path it was given before it succeeds, so `at` finds the key.
  return all->at(vmdk);
}

base::Result<std::map<std::string, bool>> VSphere::DisksAreAttached(const std::vector<std::string>& vmdks,
                                                                    const std::string& node) {
  const auto start = clock().SteadyNow();
  auto all = Attached(vmdks, node, false);
  Record("DisksAreAttachedOperation", start, all.status());
  return all;
}

base::Result<std::string> VSphere::CreateVolume(volume::vsphere_volume::VSphereVolumeOptions* o) {
  const auto start = clock().SteadyNow();
  auto res = CreateVolumeStep(o);
  // The metric name is worked out after the step has run, from options the step may have filled
  // in, such as an empty DiskFormat set to "thin".
  Record(CreateVolumeMetricName(*o), start, res.status());
  return res;
}

base::Status VSphere::DeleteVolume(const std::string& vmdk) {
  const auto start = clock().SteadyNow();
  auto st = DeleteVolumeStep(vmdk);
  Record("DeleteVolumeOperation", start, st);
  return st;
}

base::Result<std::pair<std::string, std::string>> VSphere::AttachDiskStep(const std::string& vmdk,
                                                                          const std::string& policy_id,
                                                                          const std::string& node) {
  // Login comes before Current here and in the other steps.
  if (auto st = Login(); !st.ok()) {
    base::LogError("Failed to login into vCenter - {}", st.message());
    return st;
  }
  auto s = Current();
  const std::string vm_name = node.empty() ? local_instance_id_ : node;
  UNICORV_ASSIGN_OR_RETURN(auto vd, Devices(*s, vm_name));
  // Looking for the disk first makes a repeated attach harmless: one already on the VM is answered
  // with its name and UUID and nothing is changed. If the check itself fails, the attach stops, as
  // the disk might be attached already.
  auto attached = DiskOf(*s, vmdk, vd.devices, vd.datacenter);
  if (!attached.ok()) return CheckFailed(attached.status());
  const Device* found = *attached;
  const std::string stripped = RemoveClusterFromVDiskPath(vmdk);
  // The device was matched on its UUID: it answers with it, with no second
  // look that could find the file gone and leave the UUID empty.
  if (found) return std::pair{DiskName(*found), FormatVirtualDiskUUID(found->uuid)};
  // Controllers of another kind are not used even when they are empty; the configured kind must
  // have room, or a controller is added.
  const Device* controller = AvailableSCSIController(SCSIControllersOfType(vd.devices, cfg_.SCSIControllerType));
  // Stays empty unless this call adds a controller, which is how the cleanup below knows whether
  // there is anything to remove.
  std::optional<Device> created;
  if (!controller) {
    auto made = CreateController(*s, vd.vm);
    if (!made.ok()) {
      base::LogError("Failed to create SCSI controller for VM :{} with err: {}", base::strings::Quote(vm_name), made.status().message());
      return made.status();
    }
    created = *made;
    auto again = ReadDevices(*s, vd.vm);
    if (!again.ok()) {
      auto msg = fmt::format("cannot get vmDevices for VM err={}", again.status().message());
      base::LogError("{}", msg);
      return base::Unavailable(msg);
    }
    // `controller` points into this vector, so it has to be looked up again after the list is
    // replaced. NextUnitNumber below needs the same fresh list.
    vd.devices = std::move(*again);
    controller = AvailableSCSIController(SCSIControllersOfType(vd.devices, cfg_.SCSIControllerType));
    if (!controller) {
      base::LogError("cannot find SCSI controller in VM");
      CleanUpController(*s, *created, vd.devices, vd.vm);
      return base::NotFound("cannot find SCSI controller in VM");
    }
  }
  // Takes back a controller added by this call; one that was there before is left alone.
  auto cleanup = [&] {
    if (created) CleanUpController(*s, *created, vd.devices, vd.vm);
  };
  auto ds_name = DatastoreOf(stripped);
  if (!ds_name.ok()) {
    base::LogError("Failed to parse vmDiskPath: {}", QuoteToASCII(vmdk));
    return ds_name.status();
  }
  auto ds = FindDatastore(*s, vd.datacenter, *ds_name);
  if (!ds.ok()) {
    base::LogError("Failed while searching for datastore {}. err {}", QuoteToASCII(*ds_name), ds.status().message());
    return ds.status();
  }
  auto unit = NextUnitNumber(vd.devices, *controller);
  if (!unit.ok()) {
    base::LogError("cannot attach disk to VM, limit reached - {}.", unit.status().message());
    return unit.status();
  }
  std::string profile;
  // Without a policy the element is left out altogether, so no storage profile is requested for
  // the disk.
  if (!policy_id.empty()) {
    profile = R"(<profile xsi:type="VirtualMachineDefinedProfileSpec"><profileId>)" + XmlEscape(policy_id) +
              "</profileId></profile>";
  }
  const auto requested = clock().SteadyNow();
  // The change has no file operation, so vCenter attaches the existing file and does not create
  // one. The disk has a placeholder key, but the controller key is a real one because that device
  // already exists. An independent persistent disk is written directly and is left out of VM
  // snapshots.
  auto st = Reconfigure(*s, vd.vm,
                        fmt::format(R"(<deviceChange><operation>add</operation><device xsi:type="VirtualDisk">)"
                                    "<key>-1</key><controllerKey>{}</controllerKey><unitNumber>{}</unitNumber>"
                                    R"(<backing xsi:type="VirtualDiskFlatVer2BackingInfo"><fileName>{}</fileName>)"
                                    "{}<diskMode>independent_persistent</diskMode>"
                                    "<thinProvisioned>true</thinProvisioned></backing></device>{}</deviceChange>",
                                    controller->key, *unit, XmlEscape(WithVmdk(stripped)), MoRefXml("datastore", *ds),
                                    profile));
  Record("AttachVolume", requested, st);
  if (!st.ok()) {
    base::LogError("Failed to attach the disk with storagePolicy: {} with err - {}", QuoteToASCII(policy_id), st.message());
    cleanup();
    return st;
  }
  // The key and UUID are known only once vCenter has added the disk, so the name and UUID returned
  // come from another read of the VM.
  auto info = VmDiskInfo(*s, vd.vm);
  if (!info.ok()) {
    cleanup();
    (void)DetachDisk(vmdk, node);
  }
  return info;
}

// Answers for the last virtual disk in the list, which the attach step takes to be the one it just
// added. It is meant to be called right after an attach, not to look up a given disk.
base::Result<std::pair<std::string, std::string>> VSphere::VmDiskInfo(Session& s, const MoRef& vm) {
  UNICORV_ASSIGN_OR_RETURN(auto devices, ReadDevices(s, vm));
  const Device* disk = nullptr;
  for (const auto& d : devices) {
    if (d.type == "VirtualDisk") disk = &d;
  }
  if (!disk) return ErrNoDevices();
  if (disk->backing_type != "VirtualDiskFlatVer2BackingInfo") return ErrDiskUUIDMissing();
  return std::pair{DiskName(*disk), FormatVirtualDiskUUID(disk->uuid)};
}

base::Result<bool> VSphere::DatastoreIsVsan(Session& s, const MoRef& ds) {
  UNICORV_ASSIGN_OR_RETURN(auto summary, s.Property(ds, "summary"));
  const XmlElement* val = ValOf(summary);
  // A summary without a value answers false; an error from the query itself is passed on.
  return val && val->Text("type") == "vsan";
}

base::Status VSphere::DetachDiskStep(const std::string& vmdk, const std::string& node) {
  if (auto st = Login(); !st.ok()) {
    base::LogError("Failed to login into vCenter - {}", st.message());
    return st;
  }
  auto s = Current();
  UNICORV_ASSIGN_OR_RETURN(auto vd, Devices(*s, node.empty() ? local_instance_id_ : node));
  const std::string stripped = RemoveClusterFromVDiskPath(vmdk);
  auto found = DiskOf(*s, stripped, vd.devices, vd.datacenter, /*detaching=*/true);
  if (!found.ok()) {
    base::LogWarning("disk ID not found for {} ", stripped);
    return found.status();
  }
  // The UUID was read but no device on this VM has it. This error is distinct from a failed
  // lookup, and CreateVolumeStep tests for it to accept a disk that is already detached.
  if (!*found) {
    base::LogWarning("disk ID not found for {} ", stripped);
    return ErrDiskIDMissing();
  }
  const auto requested = clock().SteadyNow();
  // The removal names no file operation, so the device leaves the VM while its VMDK file stays in
  // the datastore.
  auto st = Reconfigure(*s, vd.vm,
                        fmt::format(R"(<deviceChange><operation>remove</operation><device xsi:type="VirtualDisk">)"
                                    "<key>{}</key></device></deviceChange>",
                                    (*found)->key));
  Record("DetachVolume", requested, st);
  return st;
}

// Shared by the single and the list check; `one` changes just the wording of messages. With `one`
// set, `vmdks` must not be empty, because its first entry is named in an error.
base::Result<std::map<std::string, bool>> VSphere::Attached(const std::vector<std::string>& vmdks,
                                                            const std::string& node, bool one) {
  if (auto st = Login(); !st.ok()) {
    if (one) {
      base::LogError("Failed to login into vCenter - {}", st.message());
    } else {
      base::LogError("Failed to login into vCenter, err: {}", st.message());
    }
    return st;
  }
  const std::string vm_name = node.empty() ? local_instance_id_ : node;
  auto exists = NodeExists(vm_name);
  if (!exists.ok()) {
    base::LogError("Failed to check whether node exist. err: {}.", exists.status().message());
    return exists.status();
  }
  // A missing node is an error and not a "not attached" answer, since nothing can be said about
  // the disks without the VM's device list.
  if (!*exists) {
    auto msg = one ? fmt::format("DiskIsAttached failed to determine whether disk {} is still attached: node {} "
                                 "does not exist",
                                 base::strings::Quote(vmdks.front()), base::strings::Quote(vm_name))
                   : fmt::format("DisksAreAttached failed to determine whether disks [{}] are still attached: node {} "
                                 "does not exist",
                                 fmt::join(vmdks, " "), base::strings::Quote(vm_name));
    base::LogError("{}", msg);
    return base::NotFound(msg);
  }
  auto s = Current();
  auto vd = Devices(*s, vm_name);
  if (!vd.ok()) {
    base::LogError("Failed to get VM devices for VM {}. err: {}", BackQuoted(vm_name), vd.status().message());
    return vd.status();
  }
  std::map<std::string, bool> out;
  // The device list is read once for all paths, but each path costs a UUID query. The first
  // failure discards the whole map, so a caller never gets a partial answer. Duplicate paths share
  // one entry, and an empty list gives an empty map.
  for (const auto& v : vmdks) {
    auto found = DiskOf(*s, v, vd->devices, vd->datacenter);
    if (!found.ok()) return CheckFailed(found.status());
    out[v] = *found != nullptr;
  }
  return out;
}

namespace {

// The 32-bit FNV-1a hash of the volume's name: its dummy VM's name.
std::string DummyVmName(const std::string& volume) {
  // The name depends on nothing but the volume's name, so a later create or delete finds the same
  // VM again. The multiplication wraps at 32 bits by design: "a" hashes to 3826002220. Bytes are
  // read as unsigned because sign extension would change the hash for those of 0x80 and above.
  uint32_t h = 2166136261u;
  for (unsigned char c : volume) {
    h ^= c;
    h *= 16777619u;
  }
  return fmt::format("{}-{}", kDummyVmPrefix, h);
}

}  // namespace

base::Result<std::string> VSphere::CreateVolumeStep(volume::vsphere_volume::VSphereVolumeOptions* o) {
  std::string datastore = o->Datastore.empty() ? cfg_.Datastore : o->Datastore;
  if (o->DiskFormat.empty()) o->DiskFormat = "thin";
  // Translates the option to the virtual disk manager's type names, so "zeroedthick" becomes
  // "preallocated". An unknown format leaves the string empty and is refused before vCenter is
  // contacted.
  const std::string type = o->DiskFormat == "thin"               ? "thin"
                           : o->DiskFormat == "zeroedthick"      ? "preallocated"
                           : o->DiskFormat == "eagerzeroedthick" ? "eagerZeroedThick"
                                                                 : "";
  if (type.empty()) {
    return base::InvalidArgument(fmt::format("Cannot create disk. Error diskformat {}. Valid options are {}.",
                                             QuoteToASCII(o->DiskFormat), DiskFormatValidOptions()));
  }
  if (auto st = Login(); !st.ok()) {
    base::LogError("Failed to login into vCenter - {}", st.message());
    return st;
  }
  auto s = Current();
  UNICORV_ASSIGN_OR_RETURN(auto dc, s->FindByPath(cfg_.Datacenter));
  if (!o->StoragePolicyName.empty()) {
    UNICORV_ASSIGN_OR_RETURN(auto spbm, NewSpbm(*s));
    auto id = PolicyID(*spbm, o->StoragePolicyName);
    // The ID is written back to the options for the creation with policy further down. On failure
    // it is cleared, so no ID from before can stay behind.
    o->StoragePolicyID = id.ok() ? *id : "";
    if (!id.ok()) {
      RecordMetric("CreateVolumeWithPolicyOperation", 0, id.status());
      return id.status();
    }
    UNICORV_ASSIGN_OR_RETURN(auto results, PlacementCompatibility(*s, *spbm, *id));
    if (results.empty()) {
      return base::NotFound(
          fmt::format("There are no compatible datastores that satisfy the storage policy: {} requirements",
                      QuoteToASCII(*id)));
    }
    // A datastore named in the options is only checked against the policy. Without one, the
    // compatible datastore with the most free space is used, even in place of the configured
    // default.
    if (!o->Datastore.empty()) {
      if (auto refused = UserDatastoreNonCompatible(*s, results, o->Datastore)) {
        return base::FailedPrecondition(
            fmt::format("User specified datastore: {} is not compatible with the storagePolicy: {}. Failed with "
                        "faults: {}",
                        base::strings::Quote(o->Datastore), base::strings::Quote(o->StoragePolicyName),
                        QuoteToASCII(NonCompatibleDatastoreFaultMsg(results, *refused))));
      }
    } else {
      auto compatible = CompatibleDatastores(*s, results);
      if (!compatible.ok()) {
        RecordMetric("CreateVolumeWithRawVSANPolicyOperation", 0, compatible.status());
        return compatible.status();
      }
      const DatastoreInfo* best = MostFreeDatastore(*compatible);
      if (!best) return base::NotFound("There are no compatible datastores that satisfy the storage policy requirements");
      datastore = best->name;
    }
  }
  // "cluster/ds1" gives "ds1". The lookup below takes the full name, while datastore paths carry
  // the short one in their brackets.
  const std::string ds_last = datastore.substr(datastore.rfind('/') == std::string::npos ? 0 : datastore.rfind('/') + 1);
  auto ds = FindDatastore(*s, dc, datastore);
  if (!ds.ok()) {
    base::LogError("Failed while searching for datastore {}. err {}", QuoteToASCII(datastore), ds.status().message());
    return ds.status();
  }
  // Raw VSAN parameters mean nothing on another kind of datastore, so the type is checked before
  // anything is created.
  if (!o->VSANStorageProfileData.empty()) {
    auto vsan = DatastoreIsVsan(*s, *ds);
    if (!vsan.ok()) {
      return base::Status(vsan.status().code(),
                          fmt::format("Failed while determining whether the datastore: {} is VSAN or not.", base::strings::Quote(datastore)));
    }
    if (!*vsan) {
      return base::FailedPrecondition(fmt::format(
          "The specified datastore: {} is not a VSAN datastore. The policy parameters will work only with VSAN "
          "Datastore. So, please specify a valid VSAN datastore in Storage class definition.",
          base::strings::Quote(datastore)));
    }
  }
  const std::string folder = "[" + ds_last + "] " + kVolumesFolder + "/";
  std::string path;
  if (!o->VSANStorageProfileData.empty() || !o->StoragePolicyName.empty()) {
    // A shared hold lets several creations run side by side but keeps out a holder of the
    // exclusive lock until this branch ends, while the dummy VM is in use.
    base::ReaderLock dummy_lock(dummy_vm_mu_);
    StartDummyVmCleanUp();
    const std::string vm_name = DummyVmName(o->Name);
    // A VM left by an earlier attempt has the same name and is used again; one is created only if
    // the lookup fails.
    auto vm = s->FindByPath(VmPath(vm_name));
    if (!vm.ok()) vm = CreateDummyVM(*s, ds_last, vm_name);
    if (!vm.ok()) return vm.status();
    auto made = CreateVirtualDiskWithPolicy(*s, dc, ds_last, *ds, *vm, *o);
    bool existed = false;
    if (made.ok()) {
      path = *made;
    } else {
      path = folder + o->Name + ".vmdk";
      // An existing file is recognised by the exact text of the message, path included, and counts
      // as the volume made by an earlier attempt. Any change in that wording would turn a repeated
      // create into an error.
      if (made.status().message() !=
          fmt::format("Cannot complete the operation because the file or folder {} already exists", path)) {
        base::LogError("Failed to attach the disk to VM: {} with err: {}", base::strings::Quote(vm_name), made.status().message());
        return made.status();
      }
      UNICORV_V(1)("File: {} already exists", path);
      existed = true;
    }
    // The detach must come before DeleteVM, because destroying a VM deletes the disks still
    // attached to it.
    if (auto st = DetachDisk(path, vm_name); !st.ok()) {
      // A disk not found on the VM is accepted only if its file existed beforehand, as an earlier
      // attempt may have detached it already. For a disk just created it is a real failure.
      if (base::Is(st, kDiskIDMissing) && existed) {
        UNICORV_V(1)("File: {} is already detached", path);
      } else {
        base::LogError("Failed to detach the disk: {} from VM: {} with err: {}", base::strings::Quote(path), base::strings::Quote(vm_name), st.message());
        return base::Status(st.code(), fmt::format("Failed to create the volume: {} with err: {}", base::strings::Quote(o->Name), st.message()));
      }
    }
    if (auto st = DeleteVM(*s, *vm); !st.ok()) {
      return base::Status(st.code(), fmt::format("Failed to destroy the vm: {} with err: {}", base::strings::Quote(vm_name), st.message()));
    }
  } else {
    // The path the creation gave back: none when its task never started
    // (the volumes folder could not be made, or the task was refused).
    std::string created;
    // The volumes folder must exist before the disk is created in it; if it cannot be made, no
    // task is started and no "CreateVolume" metric is recorded.
    base::Status st = MakeDirectory(*s, dc, folder);
    if (st.ok()) {
      path = folder + o->Name + ".vmdk";
      const auto requested = clock().SteadyNow();
      auto task = StartTask(*s, "CreateVirtualDisk_Task", s->virtual_disk_manager,
                            "<name>" + XmlEscape(path) + "</name>" + MoRefXml("datacenter", dc) +
                                fmt::format(R"(<spec xsi:type="FileBackedVirtualDiskSpec"><diskType>{}</diskType>)"
                                            "<adapterType>lsiLogic</adapterType><capacityKb>{}</capacityKb></spec>",
                                            type, o->CapacityKB));
      if (task.ok()) created = path;
      st = task.ok() ? WaitTask(*s, *task) : task.status();
      Record("CreateVolume", requested, st);
    }
    if (!st.ok()) {
      return base::Status(st.code(), fmt::format("Failed to create the virtual disk having name: {} with err: {}",
                                                 QuoteToASCII(created), st.message()));
    }
  }
  // Puts the cluster prefix back for the caller: "[ds1] corvvols/v.vmdk" becomes "[cluster/ds1]
  // corvvols/v.vmdk". RemoveClusterFromVDiskPath undoes this when the path comes back for attach,
  // detach or delete.
  if (ds_last != datastore) path.replace(path.find(ds_last), ds_last.size(), datastore);
  UNICORV_V(1)("VM Disk path is {}", QuoteToASCII(path));
  return path;
}

base::Status VSphere::DeleteVolumeStep(const std::string& vmdk) {
  if (auto st = Login(); !st.ok()) {
    base::LogError("Failed to login into vCenter - {}", st.message());
    return st;
  }
  auto s = Current();
  UNICORV_ASSIGN_OR_RETURN(auto dc, s->FindByPath(cfg_.Datacenter));
  // "[cluster/ds1] corvvols/v" becomes "[ds1] corvvols/v.vmdk", the form the disk manager is
  // given.
  const std::string path = RemoveClusterFromVDiskPath(WithVmdk(vmdk));
  // A creation that failed half-way may have left its dummy VM with the disk
  // on it: the disk is taken off (destroying the VM would delete it) and the
  // VM destroyed.
  const std::string disk = std::filesystem::path(path).stem().string();
  const std::string vm_name = DummyVmName(disk);
  // Finding no VM is the normal case and goes straight to the deletion.
  if (auto vm = s->FindByPath(VmPath(vm_name)); vm.ok()) {
    (void)DetachDisk(path, vm_name);
    // If the VM cannot be destroyed, the delete stops here and leaves the disk file in place, so
    // the call can be repeated.
    if (auto st = DeleteVM(*s, *vm); !st.ok()) {
      return base::Status(st.code(), fmt::format("Failed to destroy the vm: {} with err: {}", base::strings::Quote(vm_name), st.message()));
    }
  }
  const auto requested = clock().SteadyNow();
  auto task = StartTask(*s, "DeleteVirtualDisk_Task", s->virtual_disk_manager,
                        "<name>" + XmlEscape(path) + "</name>" + MoRefXml("datacenter", dc));
  // A refused request and a failed task both end up in `st`, so either one is recorded in the
  // metric and returned.
  base::Status st = task.ok() ? WaitTask(*s, *task) : task.status();
  Record("DeleteVolume", requested, st);
  return st;
}

}  // namespace unicorv::pkg::cloudprovider::vsphere
