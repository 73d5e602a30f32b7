/*
 * Reads one interface's link settings into a LinkInfo, and changes them, over a NETLINK_ROUTE
 * socket. Each public function builds a Request in a fixed buffer and hands it to
 * RouteSocket::exchange, which sends it and reads answers up to the acknowledgement. For a query
 * the answer passes down through readLink, readLinkInfo and readCanData, following the nesting of
 * the attributes. The socket lives for one call, so nothing is kept between calls.
 */
#include "link_control.h"

#include <cerrno>
#include <cstring>
#include <linux/can/netlink.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qelva::socketcan {

namespace {

constexpr size_t MESSAGE_ROOM = 8192;

// One request being built: header, interface record, attributes.
struct Request {
    // The largest request here, setBitTiming's with data timing and modes, ends at 132 bytes: 32
    // of headers, 4 to open the link info, 8 for the kind, 4 to open the data, 36 for each timing
    // and 12 for the modes. Callers of put() must stay within the 1024.
    alignas(nlmsghdr) char bytes[1024];
    nlmsghdr *header() { return reinterpret_cast<nlmsghdr *>(bytes); }

    Request(uint16_t type, uint16_t flags, int index) {
        std::memset(bytes, 0, sizeof bytes);
        header()->nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
        header()->nlmsg_type = type;
        // exchange() reads until an acknowledgement; NLM_F_ACK makes the kernel send one for a
        // change that succeeds, where recv would otherwise go on waiting.
        header()->nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | NLM_F_ACK | flags);
        header()->nlmsg_seq = 1;
        info()->ifi_family = AF_UNSPEC;
        info()->ifi_index = index;
    }
    ifinfomsg *info() { return static_cast<ifinfomsg *>(NLMSG_DATA(header())); }

    // Appends at the aligned end and moves nlmsg_len past the padding, while rta_len keeps the
    // unpadded size: the kind "can" has rta_len 7 but takes 8 bytes.
    rtattr *put(uint16_t type, const void *data, size_t size) {
        auto *attr = reinterpret_cast<rtattr *>(bytes + NLMSG_ALIGN(header()->nlmsg_len));
        attr->rta_type = type;
        attr->rta_len = static_cast<uint16_t>(RTA_LENGTH(size));
        if (size > 0)
            std::memcpy(RTA_DATA(attr), data, size);
        header()->nlmsg_len = NLMSG_ALIGN(header()->nlmsg_len) + RTA_ALIGN(attr->rta_len);
        return attr;
    }
    rtattr *open(uint16_t type) { return put(type, nullptr, 0); }
    // A nest's length runs from its own header to the message's present end, so close it after its
    // last child. With the bit rate alone, the data nest starts at 44 and the message ends at 84:
    // its length is 40, and that of the link info around it, from 32, is 52.
    void close(rtattr *nest) {
        nest->rta_len =
            static_cast<uint16_t>(bytes + header()->nlmsg_len - reinterpret_cast<char *>(nest));
    }
};

class RouteSocket {
  public:
    RouteSocket() : fd_(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {}
    ~RouteSocket() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    RouteSocket(const RouteSocket &) = delete;
    RouteSocket &operator=(const RouteSocket &) = delete;

    // Sends the request and reads the answers until the acknowledgement;
    // each message of the answer goes to visit. 0 or the errno.
    template <typename Visit> int exchange(Request &request, Visit visit) {
        // This is still the errno of the constructor's socket(), so nothing that may change errno
        // belongs between making the socket and this call.
        if (fd_ < 0)
            return errno;
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (sendto(fd_, request.bytes, request.header()->nlmsg_len, 0,
                   reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) < 0)
            return errno;
        alignas(nlmsghdr) char answer[MESSAGE_ROOM];
        for (;;) {
            ssize_t got = recv(fd_, answer, sizeof answer, 0);
            if (got < 0)
                return errno == EINTR ? EINTR : errno;
            size_t left = static_cast<size_t>(got);
            for (auto *m = reinterpret_cast<nlmsghdr *>(answer); NLMSG_OK(m, left);
                 m = NLMSG_NEXT(m, left)) {
                // An acknowledgement is an error message with error 0. Failures carry a negative
                // errno, turned positive here: -19 becomes 19 (ENODEV).
                if (m->nlmsg_type == NLMSG_ERROR) {
                    auto *error = static_cast<nlmsgerr *>(NLMSG_DATA(m));
                    return -error->error;
                }
                if (m->nlmsg_type == NLMSG_DONE)
                    return 0;
                visit(m);
            }
        }
    }

  private:
    int fd_;
};

// Takes a payload longer than Value, as a newer kernel may send, and reads its start. A shorter
// one leaves value as it was, so the field keeps its default. Copied, since attributes are aligned
// to 4 bytes only.
template <typename Value> bool readAttr(const rtattr *attr, Value &value) {
    if (RTA_PAYLOAD(attr) < sizeof value)
        return false;
    std::memcpy(&value, RTA_DATA(attr), sizeof value);
    return true;
}

void readCanData(const rtattr *data, LinkInfo &info) {
    int left = static_cast<int>(RTA_PAYLOAD(data));
    for (auto *a = static_cast<const rtattr *>(RTA_DATA(data)); RTA_OK(a, left);
         a = RTA_NEXT(a, left)) {
        switch (a->rta_type) {
        case IFLA_CAN_STATE:
            info.hasState = readAttr(a, info.state);
            break;
        case IFLA_CAN_BERR_COUNTER: {
            can_berr_counter counter{};
            if ((info.hasCounters = readAttr(a, counter))) {
                info.rxErrors = counter.rxerr;
                info.txErrors = counter.txerr;
            }
            break;
        }
        case IFLA_CAN_BITTIMING: {
            can_bittiming timing{};
            if (readAttr(a, timing))
                info.bitrate = timing.bitrate;
            break;
        }
        case IFLA_CAN_DATA_BITTIMING: {
            can_bittiming timing{};
            if (readAttr(a, timing))
                info.dataBitrate = timing.bitrate;
            break;
        }
        case IFLA_CAN_CTRLMODE: {
            can_ctrlmode mode{};
            if (readAttr(a, mode))
                info.controlModes = mode.flags;
            break;
        }
        default:
            break;
        }
    }
}

void readLinkInfo(const rtattr *linkInfo, LinkInfo &info) {
    int left = static_cast<int>(RTA_PAYLOAD(linkInfo));
    for (auto *a = static_cast<const rtattr *>(RTA_DATA(linkInfo)); RTA_OK(a, left);
         a = RTA_NEXT(a, left)) {
        // The payload may or may not end in a zero byte: strnlen stops at the zero or at the
        // payload's end.
        if (a->rta_type == IFLA_INFO_KIND)
            info.kind.assign(static_cast<const char *>(RTA_DATA(a)),
                             strnlen(static_cast<const char *>(RTA_DATA(a)), RTA_PAYLOAD(a)));
        else if (a->rta_type == IFLA_INFO_DATA)
            readCanData(a, info);
    }
}

void readLink(const nlmsghdr *m, LinkInfo &info) {
    if (m->nlmsg_type != RTM_NEWLINK)
        return;
    auto *link = static_cast<const ifinfomsg *>(NLMSG_DATA(m));
    // A nonzero index also tells queryLink that the interface was found.
    info.index = link->ifi_index;
    info.up = (link->ifi_flags & IFF_UP) != 0;
    // Signed, because RTA_NEXT takes off the padded length: a last attribute of 7 bytes leaves -1,
    // at which RTA_OK ends the loop.
    int left = static_cast<int>(IFLA_PAYLOAD(m));
    for (auto *a = IFLA_RTA(link); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
        if (a->rta_type == IFLA_MTU)
            readAttr(a, info.mtu);
        else if (a->rta_type == IFLA_LINKINFO)
            readLinkInfo(a, info);
    }
}

} // namespace

int queryLink(const std::string &name, LinkInfo &info) {
    // Fields the kernel does not report keep these defaults, not the values of an earlier query.
    info = LinkInfo{};
    unsigned index = if_nametoindex(name.c_str());
    if (index == 0)
        return errno == 0 ? ENODEV : errno;
    RouteSocket route;
    Request request(RTM_GETLINK, 0, static_cast<int>(index));
    int error = route.exchange(request, [&](const nlmsghdr *m) { readLink(m, info); });
    // A GETLINK of one interface is answered without an acknowledgement on
    // some kernels: the answer itself then ends the exchange with EAGAIN-free 0.
    return info.index != 0 ? 0 : (error != 0 ? error : ENODEV);
}

int setLinkUp(int index, bool up) {
    RouteSocket route;
    Request request(RTM_NEWLINK, 0, index);
    // ifi_change masks the flags to change, so the interface's other flags stay as they are.
    request.info()->ifi_change = IFF_UP;
    request.info()->ifi_flags = up ? IFF_UP : 0;
    return route.exchange(request, [](const nlmsghdr *) {});
}

// The kernel refuses new bit timing with EBUSY while the interface is up, so take it down with
// setLinkUp first.
int setBitTiming(int index, uint32_t bitrate, uint32_t dataBitrate, bool listenOnly,
                 uint32_t currentModes) {
    RouteSocket route;
    Request request(RTM_NEWLINK, 0, index);
    rtattr *linkInfo = request.open(IFLA_LINKINFO);
    request.put(IFLA_INFO_KIND, "can", 3);
    rtattr *data = request.open(IFLA_INFO_DATA);
    can_bittiming timing{};
    // With the other timing fields zero, the kernel works out the segments from the bit rate and
    // the controller's limits.
    timing.bitrate = bitrate;
    request.put(IFLA_CAN_BITTIMING, &timing, sizeof timing);
    can_ctrlmode mode{};
    // Only modes asked for or already on are named: naming a mode the
    // controller lacks is refused.
    mode.mask =
        ((listenOnly || (currentModes & CAN_CTRLMODE_LISTENONLY) != 0) ? CAN_CTRLMODE_LISTENONLY
                                                                       : 0) |
        ((dataBitrate != 0 || (currentModes & CAN_CTRLMODE_FD) != 0) ? CAN_CTRLMODE_FD : 0);
    // A mode in the mask but not in the flags is switched off: with FD on now, dataBitrate 0 and
    // no listen-only, the mask is CAN_CTRLMODE_FD and the flags are 0, which returns the
    // controller to classic CAN.
    mode.flags =
        (listenOnly ? CAN_CTRLMODE_LISTENONLY : 0) | (dataBitrate != 0 ? CAN_CTRLMODE_FD : 0);
    if (dataBitrate != 0) {
        can_bittiming dataTiming{};
        dataTiming.bitrate = dataBitrate;
        request.put(IFLA_CAN_DATA_BITTIMING, &dataTiming, sizeof dataTiming);
    }
    if (mode.mask != 0)
        request.put(IFLA_CAN_CTRLMODE, &mode, sizeof mode);
    request.close(data);
    request.close(linkInfo);
    return route.exchange(request, [](const nlmsghdr *) {});
}

} // namespace qelva::socketcan
