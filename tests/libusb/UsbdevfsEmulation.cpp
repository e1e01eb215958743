/*
 * Answers the usbdevfs ioctls that libusb issues on an emulated device node, using a
 * usb::DeviceModel in place of hardware. Plug publishes the model's descriptors in umockdev's
 * sysfs tree, creates the node and connects its ioctls to OnIoctl, which passes them to
 * State::Handle. A submitted URB runs against the model at once and then waits in State::urbs
 * until a reap hands it back; one the model answers with Nak is tried again at later reaps. The
 * ioctl handler and the test's own queries share State under its lock. Unplug marks the device
 * gone before it removes the device from the testbed.
 */
#include "UsbdevfsEmulation.h"

#include <umockdev.h>

#include <dirent.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <linux/usbdevice_fs.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <stdexcept>

namespace libusbtest {

// The setup packet counts only for control records, so two bulk records match whatever their setup
// fields hold.
bool WireRecord::operator==(const WireRecord& other) const
{
    return kind == other.kind && endpoint == other.endpoint && data == other.data && status == other.status &&
           (kind != Kind::Control || (setup.bmRequestType == other.setup.bmRequestType &&
                                      setup.bRequest == other.setup.bRequest && setup.wValue == other.setup.wValue &&
                                      setup.wIndex == other.setup.wIndex && setup.wLength == other.setup.wLength));
}

std::string Describe(const WireRecord& record)
{
    // A text that did not fit would be cut at 127 characters, since snprintf keeps within the
    // buffer and ends it with a zero.
    char text[128];
    if (record.kind == WireRecord::Kind::Control)
        std::snprintf(text, sizeof text, "control %02X %02X wValue %04X wIndex %04X wLength %u, %zu bytes, status %d",
                      record.setup.bmRequestType, record.setup.bRequest, record.setup.wValue, record.setup.wIndex,
                      record.setup.wLength, record.data.size(), static_cast<int>(record.status));
    else
        std::snprintf(text, sizeof text, "%s %02X, %zu bytes, status %d",
                      record.kind == WireRecord::Kind::BulkOut ? "bulk-out" : "bulk-in", record.endpoint,
                      record.data.size(), static_cast<int>(record.status));
    return text;
}

namespace {

// Gives the names that Handle puts in the ioctl log, which tests search by text, such as
// "RELEASEINTERFACE". A name here does not mean the request is supported: SETINTERFACE and the
// blocking REAPURB are named, yet Handle answers them with ENOTTY.
const char* IoctlName(unsigned long request)
{
    switch (request) {
    case USBDEVFS_GET_CAPABILITIES:
        return "GET_CAPABILITIES";
    case USBDEVFS_CLAIMINTERFACE:
        return "CLAIMINTERFACE";
    case USBDEVFS_RELEASEINTERFACE:
        return "RELEASEINTERFACE";
    case USBDEVFS_SETCONFIGURATION:
        return "SETCONFIGURATION";
    case USBDEVFS_SETINTERFACE:
        return "SETINTERFACE";
    case USBDEVFS_GETDRIVER:
        return "GETDRIVER";
    case USBDEVFS_IOCTL:
        return "IOCTL";
    case USBDEVFS_DISCONNECT_CLAIM:
        return "DISCONNECT_CLAIM";
    case USBDEVFS_SUBMITURB:
        return "SUBMITURB";
    case USBDEVFS_DISCARDURB:
        return "DISCARDURB";
    case USBDEVFS_REAPURB:
        return "REAPURB";
    case USBDEVFS_REAPURBNDELAY:
        return "REAPURBNDELAY";
    case USBDEVFS_CLEAR_HALT:
        return "CLEAR_HALT";
    case USBDEVFS_RESET:
        return "RESET";
    case USBDEVFS_GET_SPEED:
        return "GET_SPEED";
    case USBDEVFS_CONNECTINFO:
        return "CONNECTINFO";
    default:
        return "other";
    }
}

// The negative errno a URB ends with for a model's answer.
int UrbStatusOf(usb::TransferStatus status)
{
    switch (status) {
    case usb::TransferStatus::Success:
        return 0;
    case usb::TransferStatus::Stall:
        return -EPIPE;
    case usb::TransferStatus::NoDevice:
        return -ESHUTDOWN;
    // Neither caller passes Nak on: TryDataUrb returns before it gets here, and RunControlUrb
    // turns it into a stall first.
    case usb::TransferStatus::Nak:
        return -EINPROGRESS;
    }
    return -EPROTO;
}

}  // namespace

// What one device knows, guarded by lock. Handle and the EmulatedDevice accessors take the lock;
// the helpers in between expect it to be held already and must not take it, because std::mutex is
// not recursive.
struct EmulatedDevice::State {
    // One submitted transfer, from SUBMITURB until it is reaped. Copying an Urb copies the
    // pointers without taking new references, so just one copy may be given to Release.
    struct Urb {
        UMockdevIoctlClient* client = nullptr;  // owned reference
        UMockdevIoctlData* data = nullptr;  // owned reference: the urb, resolved with its buffer
        // Where the urb lies in the client's memory. DISCARDURB names the transfer by this
        // address.
        unsigned long clientAddress = 0;
        // False only while a bulk or interrupt URB waits after a Nak; a control URB is done by the
        // time it is queued.
        bool done = false;

        // The local copy of the client's urb. Status and length written here reach the client when
        // Reap hands the urb back.
        usbdevfs_urb* Header() const { return reinterpret_cast<usbdevfs_urb*>(data->data); }
    };

    std::shared_ptr<usb::DeviceModel> model;
    mutable std::mutex lock;
    // Set by an unplug or by a model that answers NoDevice, and not cleared again: a device that
    // comes back needs a new Plug.
    bool gone = false;
    // Transfers in the order the model finished them, which can differ from the order of
    // submission. URBs that were discarded, or that a disconnect ended while they waited, leave no
    // record.
    std::vector<WireRecord> wire;
    // One entry for each ioctl handled, also for those that fail.
    std::vector<std::string> ioctls;
    // Claimed interfaces and the file (client) holding each, referenced.
    std::vector<std::pair<unsigned, UMockdevIoctlClient*>> claimed;
    // In order of submission. Finished URBs stay here too until their client reaps them.
    std::deque<Urb> urbs;

    // Gives back the references of URBs that were never reaped and of interfaces that were never
    // released.
    ~State()
    {
        for (Urb& urb : urbs) Release(urb);
        DropClaims();
    }

    void DropClaims()
    {
        for (auto& claim : claimed) g_object_unref(claim.second);
        claimed.clear();
    }

    // As usbfs: an interface is claimed by one open file at a time; the
    // same file may claim it again.
    gboolean Claim(UMockdevIoctlClient* client, unsigned interface)
    {
        for (const auto& claim : claimed)
            if (claim.first == interface)
                return claim.second == client ? Complete(client, 0) : Complete(client, -1, EBUSY);
        // The reference keeps the client object alive while it holds the claim, so no later client
        // can turn up at the same address and pass for the owner.
        claimed.emplace_back(interface, UMOCKDEV_IOCTL_CLIENT(g_object_ref(client)));
        return Complete(client, 0);
    }

    // Drops the two references that Submit stored. The pointers are unusable afterwards, so the
    // entry must be out of urbs, or about to go with it.
    static void Release(Urb& urb)
    {
        g_object_unref(urb.data);
        g_object_unref(urb.client);
    }

    // Completes the ioctl with a result, or -1 and errno.
    static gboolean Complete(UMockdevIoctlClient* client, long result, int error = 0)
    {
        umockdev_ioctl_client_complete(client, result, error);
        // TRUE tells umockdev that the ioctl has been handled. Returning it from here lets each
        // handler end with "return Complete(...)", so an ioctl is answered once.
        return TRUE;
    }

    // The unsigned int an ioctl's argument points at.
    static bool ReadUnsigned(UMockdevIoctlClient* client, unsigned& value)
    {
        // Returns false, with value untouched, when the client's memory cannot be read; the
        // callers turn that into EFAULT.
        UMockdevIoctlData* resolved =
            umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(unsigned), nullptr);
        if (!resolved) return false;
        std::memcpy(&value, resolved->data, sizeof value);
        g_object_unref(resolved);
        return true;
    }

    // Runs a bulk or interrupt URB against the model once; false while the
    // endpoint answers Nak.
    bool TryDataUrb(Urb& urb)
    {
        usbdevfs_urb* header = urb.Header();
        const bool in = (header->endpoint & 0x80) != 0;
        std::uint32_t moved = 0;
        const usb::TransferStatus status =
            model->DataTransfer(header->endpoint, static_cast<std::uint8_t*>(header->buffer),
                                static_cast<std::uint32_t>(header->buffer_length), moved);
        // Leaves before anything is recorded, so repeated tries of a waiting URB do not show up in
        // the wire log.
        if (status == usb::TransferStatus::Nak) return false;
        if (status == usb::TransferStatus::NoDevice) MarkGone();
        WireRecord record;
        record.kind = in ? WireRecord::Kind::BulkIn : WireRecord::Kind::BulkOut;
        record.endpoint = header->endpoint;
        const auto* bytes = static_cast<const std::uint8_t*>(header->buffer);
        // Only the bytes that moved are recorded: if the model delivers 8 bytes into a 64-byte
        // buffer, the record holds 8 and actual_length says 8.
        record.data.assign(bytes, bytes + moved);
        record.status = status;
        wire.push_back(std::move(record));
        header->actual_length = static_cast<int>(moved);
        header->status = UrbStatusOf(status);
        urb.done = true;
        return true;
    }

    // Runs a control URB to its end in one go. Its buffer starts with the 8-byte setup packet, low
    // byte first in the 16-bit fields, and the data stage follows: wIndex bytes 88 07 give 0x0788,
    // which is 1928.
    void RunControlUrb(Urb& urb)
    {
        usbdevfs_urb* header = urb.Header();
        auto* buffer = static_cast<std::uint8_t*>(header->buffer);
        WireRecord record;
        record.setup.bmRequestType = buffer[0];
        record.setup.bRequest = buffer[1];
        record.setup.wValue = static_cast<std::uint16_t>(buffer[2] | buffer[3] << 8);
        record.setup.wIndex = static_cast<std::uint16_t>(buffer[4] | buffer[5] << 8);
        record.setup.wLength = static_cast<std::uint16_t>(buffer[6] | buffer[7] << 8);
        const bool in = (record.setup.bmRequestType & usb::REQUEST_DIRECTION_IN) != 0;
        std::uint32_t moved = 0;
        usb::TransferStatus status = usb::TransferStatus::Stall;
        if (header->buffer_length >= 8 + record.setup.wLength)
            status = model->ControlTransfer(record.setup, buffer + 8, moved);
        // For an OUT request the model's own count is not used: success means that the whole data
        // stage went over, anything else that none of it did.
        if (!in) moved = status == usb::TransferStatus::Success ? record.setup.wLength : 0;
        // Without this the URB could never finish, because RetryWaitingUrbs repeats URBs only
        // through TryDataUrb, which knows nothing of setup packets.
        if (status == usb::TransferStatus::Nak)  // a control pipe that cannot answer now
            status = usb::TransferStatus::Stall;
        if (status == usb::TransferStatus::NoDevice) MarkGone();
        record.data.assign(buffer + 8, buffer + 8 + (in ? moved : record.setup.wLength));
        record.status = status;
        wire.push_back(std::move(record));
        // Counts the data stage alone, as usbfs does: an 8-byte answer gives 8, not 16 with the
        // setup packet.
        header->actual_length = static_cast<int>(moved);
        header->status = UrbStatusOf(status);
        urb.done = true;
    }

    // Bulk URBs that met a Nak are tried again whenever the host looks for
    // completions, as a host controller retries its IN tokens.
    void RetryWaitingUrbs()
    {
        for (Urb& urb : urbs) {
            if (urb.done) continue;
            if (!gone) {
                // The result is not needed: after another Nak the URB simply stays undone. If the
                // model answers NoDevice here, gone becomes true and the waiting URBs after this
                // one end in the same pass.
                TryDataUrb(urb);
                continue;
            }
            // The device went while the URB waited: it ends as the kernel
            // ends it on a disconnect.
            urb.Header()->status = -ESHUTDOWN;
            urb.Header()->actual_length = 0;
            urb.done = true;
        }
    }

    // Takes in a URB and runs it at once. The ioctl succeeds even when the transfer fails; the
    // failure travels in the urb's status and the client sees it on reaping.
    gboolean Submit(UMockdevIoctlClient* client)
    {
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
        if (!data) return Complete(client, -1, EFAULT);
        auto* header = reinterpret_cast<usbdevfs_urb*>(data->data);
        // Must come before the cast to gsize below, which would turn a negative length into a huge
        // one.
        if (header->buffer_length < 0) {
            g_object_unref(data);
            return Complete(client, -1, EINVAL);
        }
        if (header->buffer_length > 0) {
            // The urb keeps the resolved buffer; the reference returned here
            // is not needed.
            UMockdevIoctlData* buffer = umockdev_ioctl_data_resolve(data, offsetof(usbdevfs_urb, buffer),
                                                                    static_cast<gsize>(header->buffer_length), nullptr);
            if (!buffer) {
                g_object_unref(data);
                return Complete(client, -1, EFAULT);
            }
            g_object_unref(buffer);
        }
        Urb urb;
        urb.client = UMOCKDEV_IOCTL_CLIENT(g_object_ref(client));
        // From here on urb owns the reference to data, so the error path below calls Release
        // instead of dropping data by itself.
        urb.data = data;
        urb.clientAddress = data->client_addr;
        switch (header->type) {
        case USBDEVFS_URB_TYPE_CONTROL:
            RunControlUrb(urb);
            break;
        case USBDEVFS_URB_TYPE_BULK:
        case USBDEVFS_URB_TYPE_INTERRUPT:
            // A false result is no error: the URB is queued undone and waits for the next reap.
            TryDataUrb(urb);
            break;
        default:
            Release(urb);
            return Complete(client, -1, EINVAL);
        }
        urbs.push_back(urb);
        return Complete(client, 0);
    }

    gboolean Reap(UMockdevIoctlClient* client)
    {
        // Comes before the search so that a URB whose data has just become available can be handed
        // out by this same call.
        RetryWaitingUrbs();
        // A client gets only its own URBs, the earliest submitted first among the finished ones. A
        // finished URB may overtake an older one that still waits.
        auto found = std::find_if(urbs.begin(), urbs.end(),
                                  [client](const Urb& urb) { return urb.client == client && urb.done; });
        // EAGAIN means nothing has finished yet. ENODEV comes only once the device is gone and
        // this client has no URB left to collect.
        if (found == urbs.end()) return Complete(client, -1, gone ? ENODEV : EAGAIN);
        // Copied before the erase, which makes the iterator invalid; the references now belong to
        // this local copy.
        Urb urb = *found;
        urbs.erase(found);
        UMockdevIoctlData* target =
            umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(void*), nullptr);
        if (!target) {
            Release(urb);
            return Complete(client, -1, EFAULT);
        }
        // Hands the client its own urb back, with status, length and data.
        umockdev_ioctl_data_set_ptr(target, 0, urb.data);
        // Completes the ioctl while the urb and its buffer are still referenced; the references
        // are given up only after that.
        Complete(client, 0);
        g_object_unref(target);
        Release(urb);
        return TRUE;
    }

    // Cancels a waiting URB. The ioctl's argument is the urb's address itself and not memory to
    // resolve, so it is compared with the address noted by Submit. A URB that has already finished
    // is not matched and gives EINVAL; its client still gets it by reaping.
    gboolean Discard(UMockdevIoctlClient* client)
    {
        unsigned long address = 0;
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        std::memcpy(&address, arg->data,
                    std::min<std::size_t>(sizeof address, static_cast<std::size_t>(arg->data_len)));
        for (Urb& urb : urbs)
            if (urb.client == client && urb.clientAddress == address && !urb.done) {
                // The URB stays in the queue, marked done with -ENOENT, because libusb expects to
                // reap a cancelled URB. Erasing it here would leave the host waiting for its
                // completion.
                urb.Header()->status = -ENOENT;
                urb.Header()->actual_length = 0;
                urb.done = true;
                return Complete(client, 0);
            }
        return Complete(client, -1, EINVAL);
    }

    // Entry point for every ioctl on the node. It holds the lock throughout, calls into the model
    // included, so an unplug takes effect between two ioctls and never within one.
    gboolean Handle(UMockdevIoctlClient* client)
    {
        std::lock_guard<std::mutex> guard(lock);
        const unsigned long request = umockdev_ioctl_client_get_request(client);
        ioctls.emplace_back(IoctlName(request));
        if (request == USBDEVFS_GET_CAPABILITIES) {
            UMockdevIoctlData* resolved =
                umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(std::uint32_t), nullptr);
            if (!resolved) return Complete(client, -1, EFAULT);
            // NO_PACKET_SIZE_LIM lets libusb put a bulk transfer of any length into a single URB,
            // so that one transfer gives one wire record.
            const std::uint32_t capabilities = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_NO_PACKET_SIZE_LIM;
            std::memcpy(resolved->data, &capabilities, sizeof capabilities);
            g_object_unref(resolved);
            return Complete(client, 0);
        }
        // Stands before the check for gone: after a disconnect the host must still be able to
        // collect its outstanding URBs, now finished with an error.
        if (request == USBDEVFS_REAPURBNDELAY) return Reap(client);
        if (gone) return Complete(client, -1, ENODEV);
        unsigned value = 0;
        switch (request) {
        case USBDEVFS_SUBMITURB:
            return Submit(client);
        case USBDEVFS_DISCARDURB:
            return Discard(client);
        case USBDEVFS_CLAIMINTERFACE:
            if (!ReadUnsigned(client, value)) return Complete(client, -1, EFAULT);
            return Claim(client, value);
        case USBDEVFS_DISCONNECT_CLAIM: {
            // Claim, taking the interface from a kernel driver first; no
            // kernel driver is bound here, so it is a plain claim.
            UMockdevIoctlData* resolved = umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0,
                                                                      sizeof(usbdevfs_disconnect_claim), nullptr);
            if (!resolved) return Complete(client, -1, EFAULT);
            usbdevfs_disconnect_claim request;
            std::memcpy(&request, resolved->data, sizeof request);
            g_object_unref(resolved);
            return Claim(client, request.interface);
        }
        case USBDEVFS_RELEASEINTERFACE: {
            if (!ReadUnsigned(client, value)) return Complete(client, -1, EFAULT);
            // Only the client that made the claim can release it; for any other client, or an
            // interface nobody claimed, the answer is EINVAL.
            auto found = std::find_if(claimed.begin(), claimed.end(), [&](const auto& claim) {
                return claim.first == value && claim.second == client;
            });
            if (found == claimed.end()) return Complete(client, -1, EINVAL);
            g_object_unref(found->second);
            claimed.erase(found);
            return Complete(client, 0);
        }
        case USBDEVFS_SETCONFIGURATION: {
            if (!ReadUnsigned(client, value)) return Complete(client, -1, EFAULT);
            // Goes to the model directly and not through RunControlUrb, so a configuration change
            // appears in the ioctl log but not on the wire.
            usb::SetupPacket setup;
            setup.bRequest = usb::REQUEST_SET_CONFIGURATION;
            setup.wValue = static_cast<std::uint16_t>(value);
            std::uint32_t moved = 0;
            return model->ControlTransfer(setup, nullptr, moved) == usb::TransferStatus::Success
                       ? Complete(client, 0)
                       : Complete(client, -1, EIO);
        }
        case USBDEVFS_CLEAR_HALT:
            if (!ReadUnsigned(client, value)) return Complete(client, -1, EFAULT);
            // The value is the endpoint address with its direction bit, such as 0x82 for IN
            // endpoint 2.
            model->ResetEndpoint(static_cast<std::uint8_t>(value));
            return Complete(client, 0);
        case USBDEVFS_RESET:
            // Resets the model only; claims and queued URBs stay as they are.
            model->ResetPort();
            return Complete(client, 0);
        case USBDEVFS_GETDRIVER:
            // No kernel driver is bound to any interface.
            return Complete(client, -1, ENODATA);
        case USBDEVFS_IOCTL: {
            // Requests to an interface's kernel driver: there is none to
            // disconnect, and connecting one finds none that wants it.
            UMockdevIoctlData* resolved =
                umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(usbdevfs_ioctl), nullptr);
            if (!resolved) return Complete(client, -1, EFAULT);
            usbdevfs_ioctl request;
            std::memcpy(&request, resolved->data, sizeof request);
            g_object_unref(resolved);
            if (static_cast<unsigned long>(request.ioctl_code) == USBDEVFS_CONNECT) return Complete(client, 0);
            if (static_cast<unsigned long>(request.ioctl_code) == USBDEVFS_DISCONNECT)
                return Complete(client, -1, ENODATA);
            return Complete(client, -1, ENOTTY);
        }
        default:
            return Complete(client, -1, ENOTTY);
        }
    }

    // Expects the lock to be held. Queued URBs are left alone here: the next reap finds gone set
    // and ends those still waiting with -ESHUTDOWN.
    void MarkGone()
    {
        // As after a disconnect in the kernel: the claims are gone with the device.
        gone = true;
        DropClaims();
    }
};

namespace {

// The state pointer is the bare one that Plug connected to the signal, so the State must live
// until the handler is detached.
gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer state)
{
    return static_cast<EmulatedDevice::State*>(state)->Handle(client);
}

// The path as the client sees it, with the number padded to three digits: device 5 is
// /dev/bus/usb/001/005. NodeFile gives the real file behind it.
std::string NodePath(unsigned deviceNumber)
{
    char path[64];
    std::snprintf(path, sizeof path, "/dev/bus/usb/001/%03u", deviceNumber);
    return path;
}

}  // namespace

EmulatedDevice::EmulatedDevice(std::shared_ptr<usb::DeviceModel> model, std::string sysfsPath, std::string nodeFile,
                               unsigned deviceNumber)
    : state_(std::make_unique<State>()),
      sysfsPath_(std::move(sysfsPath)),
      nodeFile_(std::move(nodeFile)),
      deviceNumber_(deviceNumber)
{
    state_->model = std::move(model);
}

// Defined here because deleting through the unique_ptr needs the complete State type.
EmulatedDevice::~EmulatedDevice() = default;

// Returns a copy made under the lock, so a test may call it while a command is running on another
// thread.
std::vector<WireRecord> EmulatedDevice::Wire() const
{
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->wire;
}

void EmulatedDevice::ClearWire()
{
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->wire.clear();
}

std::vector<std::string> EmulatedDevice::IoctlLog() const
{
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->ioctls;
}

std::vector<unsigned> EmulatedDevice::ClaimedInterfaces() const
{
    std::lock_guard<std::mutex> guard(state_->lock);
    std::vector<unsigned> interfaces;
    for (const auto& claim : state_->claimed) interfaces.push_back(claim.first);
    return interfaces;
}

int EmulatedDevice::OpenDescriptors() const
{
    // Every open of the node opens the testbed's node file; umockdev does
    // not tell its handler about closes, so look at this process's files.
    int count = 0;
    if (DIR* descriptors = opendir("/proc/self/fd")) {
        while (const dirent* entry = readdir(descriptors)) {
            char target[4096];
            const std::string link = std::string("/proc/self/fd/") + entry->d_name;
            // readlink does not end its result with a zero, hence the string built from length.
            // Entries that are not links, such as "." and "..", give -1 and are passed over.
            const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
            if (length > 0 && std::string(target, static_cast<std::size_t>(length)) == nodeFile_) ++count;
        }
        closedir(descriptors);
    }
    return count;
}

// Counts finished URBs that nobody has reaped as well, so zero means the host has collected
// everything it submitted.
std::size_t EmulatedDevice::UrbsInFlight() const
{
    std::lock_guard<std::mutex> guard(state_->lock);
    return state_->urbs.size();
}

// Counts only URBs still held up by a Nak. A test can wait for this to rise above zero and then
// unplug the device in the middle of a transfer.
std::size_t EmulatedDevice::UrbsWaitingForData() const
{
    std::lock_guard<std::mutex> guard(state_->lock);
    return static_cast<std::size_t>(
        std::count_if(state_->urbs.begin(), state_->urbs.end(), [](const State::Urb& urb) { return !urb.done; }));
}

void EmulatedDevice::Disconnect()
{
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->MarkGone();
}

UsbdevfsEmulation::UsbdevfsEmulation() : testbed_(umockdev_testbed_new())
{
    if (!umockdev_in_mock_environment()) {
        // The destructor does not run when the constructor throws, so the testbed has to be
        // released here.
        g_object_unref(testbed_);
        throw std::runtime_error("libumockdev-preload is not loaded: run the tests under umockdev-wrapper");
    }
}

UsbdevfsEmulation::~UsbdevfsEmulation()
{
    // Detaching comes first, so that no ioctl can reach a State that goes away with devices_; the
    // testbed goes last because detaching needs it. Unplugged devices are still in the list and
    // are detached here too.
    for (const auto& device : devices_) {
        umockdev_testbed_detach_ioctl(testbed_, NodePath(device->deviceNumber_).c_str(), nullptr);
        g_object_unref(device->handler_);
    }
    devices_.clear();
    g_object_unref(testbed_);
}

std::string UsbdevfsEmulation::NodeFile(unsigned deviceNumber) const
{
    gchar* root = umockdev_testbed_get_root_dir(testbed_);
    std::string file = std::string(root) + NodePath(deviceNumber);
    g_free(root);
    return file;
}

std::shared_ptr<EmulatedDevice> UsbdevfsEmulation::Plug(std::shared_ptr<usb::DeviceModel> model, unsigned deviceNumber)
{
    // Builds the content of the sysfs "descriptors" file: the device descriptor followed by each
    // configuration in full. Byte 17 of the device descriptor is the number of configurations.
    std::vector<std::uint8_t> descriptors = model->DeviceDescriptor();
    const std::uint8_t configurations = descriptors.size() > 17 ? descriptors[17] : 0;
    for (std::uint8_t index = 0; index < configurations; ++index) {
        const std::vector<std::uint8_t> configuration = model->ConfigurationDescriptor(index);
        descriptors.insert(descriptors.end(), configuration.begin(), configuration.end());
    }
    const auto& device = descriptors;
    char vendor[5], product[5], number[4], name[16];
    // The IDs are stored low byte first, so the high byte is printed first: bytes 09 12 become
    // "1209".
    std::snprintf(vendor, sizeof vendor, "%02x%02x", device[9], device[8]);
    std::snprintf(product, sizeof product, "%02x%02x", device[11], device[10]);
    std::snprintf(number, sizeof number, "%03u", deviceNumber);
    std::snprintf(name, sizeof name, "1-%u", deviceNumber);
    const std::string node = NodePath(deviceNumber);
    // The sysfs attribute takes the plain number, "5", while the uevent property DEVNUM takes the
    // padded one, "005".
    std::string devnum = std::to_string(deviceNumber);
    // No configuration is active until the host sets one, as for a device
    // that no kernel driver has configured.
    gchar* sysfs = umockdev_testbed_add_device(
        testbed_, "usb", name, nullptr, "busnum", "1", "devnum", devnum.c_str(), "speed", "480", "idVendor", vendor,
        "idProduct", product, "bConfigurationValue", "", "bNumConfigurations", std::to_string(configurations).c_str(),
        nullptr, "BUSNUM", "001", "DEVNUM", number, "DEVNAME", node.c_str(), "DEVTYPE", "usb_device", "PRODUCT",
        (std::string(vendor) + "/" + product).c_str(), nullptr);
    if (!sysfs) throw std::runtime_error("umockdev could not add the device");
    // Set as binary with an explicit length, because descriptors contain zero bytes that would end
    // a text attribute early.
    umockdev_testbed_set_attribute_binary(testbed_, sysfs, "descriptors", descriptors.data(),
                                          static_cast<gint>(descriptors.size()));

    // The node itself: a file that libusb opens, whose ioctls come here.
    const std::string nodeFile = NodeFile(deviceNumber);
    const std::string folder = nodeFile.substr(0, nodeFile.rfind('/'));
    g_mkdir_with_parents(folder.c_str(), 0755);
    g_file_set_contents(nodeFile.c_str(), "", 0, nullptr);

    std::shared_ptr<EmulatedDevice> emulated(new EmulatedDevice(std::move(model), sysfs, nodeFile, deviceNumber));
    g_free(sysfs);
    UMockdevIoctlBase* handler = umockdev_ioctl_base_new();
    emulated->handler_ = handler;
    // The signal gets the address of the State itself, which does not change when the shared
    // pointer to the device is copied.
    g_signal_connect(handler, "handle-ioctl", G_CALLBACK(OnIoctl), emulated->state_.get());
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(testbed_, node.c_str(), handler, &error)) {
        std::string message = error ? error->message : "unknown error";
        g_clear_error(&error);
        throw std::runtime_error("umockdev could not attach the ioctl handler: " + message);
    }
    // Announced last, when the node exists and its handler is attached, so a host that reacts at
    // once can already open the device.
    umockdev_testbed_uevent(testbed_, emulated->sysfsPath_.c_str(), "add");
    devices_.push_back(emulated);
    return emulated;
}

void UsbdevfsEmulation::Unplug(const std::shared_ptr<EmulatedDevice>& device)
{
    // Done first, so that ioctls on descriptors still open fail with ENODEV before the host hears
    // of the removal. The handler stays attached until the emulation is destroyed, so such
    // descriptors keep getting answers.
    device->Disconnect();
    umockdev_testbed_uevent(testbed_, device->sysfsPath_.c_str(), "remove");
    umockdev_testbed_remove_device(testbed_, device->sysfsPath_.c_str());
    std::remove(NodeFile(device->deviceNumber_).c_str());
}

}  // namespace libusbtest
