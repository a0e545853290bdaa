// SPDX-License-Identifier: MIT
// tqusb list: the supported devices and what sysfs tells of them.
#include "tool.h"

namespace tqcli {

// Lists the supported devices with their sysfs details, as an aligned table or as one JSON object.
// RunList takes the handles from the library, ReadRows joins each with its node and sysfs texts,
// and one of the two printers writes the rows. The node map is filled only for -v or when there
// are no handles; it feeds the probe report and the explanation that NoDevice gets for an empty
// list.
std::string Column(const std::string& s) {
    return s.empty() ? "-" : s;
}

namespace {

// One supported device: its handle, its node (-1: not known) and sysfs.
struct Row {
    int handle;
    int sg;
    SysfsInfo info;
};

std::vector<Row> ReadRows(const std::vector<int>& handles) {
    std::vector<Row> rows;
    for (int h : handles) {
        // A handle without a known node still gets its row, with info left at its defaults,
        // because there is no sg number to look up in sysfs.
        Row r{h, SgOfHandle(h), {}};
        if (r.sg >= 0) r.info = ReadSysfsInfo(r.sg);
        rows.push_back(r);
    }
    return rows;
}

// A JSON array of the objects `each` makes of `items`.
template <typename T, typename Each>
std::string JsonArray(const std::vector<T>& items, Each each) {
    std::string array = "[";
    // The text is longer than "[" only once an object is in it, so commas fall between objects and
    // an empty vector gives "[]".
    for (const T& item : items) array += (array.size() > 1 ? "," : "") + each(item).Text();
    return array + "]";
}

// Missing values are passed on as empty text, not as the "-" and "?" of the table, so a script
// need not know those marks. The prefix "/dev/" is added only to a block name that exists.
Json RowJson(const Row& r) {
    Json j;
    j.Int("handle", r.handle).Int("sg", r.sg);
    j.Str("node", r.sg >= 0 ? NodePath(r.sg) : "");
    j.Str("usb_id", r.info.usb_id).Str("serial", r.info.serial);
    j.Str("manufacturer", r.info.manufacturer).Str("product", r.info.product);
    j.Str("usb_path", r.info.usb_path);
    j.Str("vendor", r.info.vendor).Str("model", r.info.model).Str("rev", r.info.rev);
    j.Str("block", r.info.block.empty() ? "" : "/dev/" + r.info.block);
    return j;
}

Json ProbeJson(const Probe& p) {
    Json j;
    j.Int("sg", p.sg_index).Str("node", NodePath(p.sg_index));
    j.Bool("supported", p.verdict == ProbeVerdict::kSupported);
    j.Str("reason", p.Reason());
    if (p.asked) {
        // What the driver reported of the tag query: the enumeration's own,
        // or this probe's.
        const TagAnswer& a = p.answer;
        Json q;
        q.Str("by", p.asked_by_library ? "library" : "probe");
        if (a.error != 0) q.Str("error", std::strerror(a.error));
        q.Num("status", a.status).Str("status_name", ScsiStatusName(a.status));
        q.Num("host_status", a.host_status).Str("host_status_name", HostStatusName(a.host_status));
        q.Num("driver_status", a.driver_status);
        q.Int("resid", a.resid).Str("tag", HexString(a.tag, sizeof a.tag));
        q.Str("sense", HexString(a.sense, a.sense_length));
        j.Raw("tag_query", q.Text());
    }
    return j;
}

int PrintListJson(const Options& o, const std::vector<Row>& rows, const NodeMap& m) {
    Json top;
    top.Str("command", "list").Raw("devices", JsonArray(rows, RowJson));
    if (o.verbose > 0) top.Raw("probed", JsonArray(m.probes, ProbeJson));
    if (!rows.empty()) {
        top.Print();
        return kExitOk;
    }
    // An empty list is still the list: the object says why it is empty, as
    // the line on standard error does, and the status is that of the reason.
    try {
        NoDevice(m);
    } catch (const ToolError& e) {
        Json err;
        err.Int("status", e.status).Str("kind", ExitKindName(e.status)).Str("message", e.message);
        top.Raw("error", err.Text());
        top.Print();
        std::fprintf(stderr, "tqusb: %s\n", e.message.c_str());
        return e.status;
    }
    return kExitNoDevice;
}

// The columns of the table and which of them the narrow table keeps.
struct ListColumn {
    const char* title;
    bool narrow;
};
// clang-format off
const ListColumn kListColumns[] = {
    {"HANDLE", true}, {"NODE", true}, {"USB-ID", true}, {"SERIAL", true}, {"USB-PATH", true},
    {"BLOCK", false}, {"VENDOR", false}, {"MODEL", false}, {"REV", false},
    {"MANUFACTURER", false}, {"PRODUCT", true},
};
// clang-format on
constexpr size_t kListColumnCount = sizeof kListColumns / sizeof kListColumns[0];
constexpr size_t kNarrowWidth = 80;

// The columns of standard output's terminal; 80 for anything else.
size_t OutputColumns() {
    struct winsize ws;
    if (StdoutIsTerminal() && ioctl(1, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return kNarrowWidth;
}

// The lines of the table of `columns` (indexes into kListColumns), each
// column as wide as its widest entry on a terminal, the last unpadded.
std::vector<std::string> LayOut(const std::vector<std::vector<std::string>>& cells,
                                const std::vector<size_t>& columns) {
    std::vector<size_t> width(columns.size(), 0);
    for (const auto& line : cells) {
        for (size_t c = 0; c < columns.size(); ++c) {
            width[c] = std::max(width[c], DisplayWidth(line[columns[c]]));
        }
    }
    std::vector<std::string> lines;
    for (const auto& line : cells) {
        std::string text;
        for (size_t c = 0; c < columns.size(); ++c) {
            const std::string& cell = line[columns[c]];
            text += cell;
            if (c + 1 < columns.size()) text += std::string(width[c] - DisplayWidth(cell) + 2, ' ');
        }
        lines.push_back(text);
    }
    return lines;
}

// Every column with -v, or when the whole table fits the terminal;
// otherwise the columns that name the device (-d takes the serial and the
// USB path), so that the table fits 80 columns.
void PrintTable(const std::vector<Row>& rows, bool verbose) {
    std::vector<std::vector<std::string>> cells(1);
    for (const ListColumn& c : kListColumns) cells[0].push_back(c.title);
    for (const Row& r : rows) {
        std::vector<std::string> line = {
            std::to_string(r.handle), r.sg >= 0 ? NodePath(r.sg) : "?",
            Column(r.info.usb_id),    Column(r.info.serial),
            Column(r.info.usb_path),  r.info.block.empty() ? "-" : "/dev/" + r.info.block,
            Column(r.info.vendor),    Column(r.info.model),
            Column(r.info.rev),       Column(r.info.manufacturer),
            Column(r.info.product)};
        for (std::string& cell : line) cell = TerminalText(cell);
        cells.push_back(line);
    }
    std::vector<size_t> all, narrow;
    for (size_t c = 0; c < kListColumnCount; ++c) {
        all.push_back(c);
        if (kListColumns[c].narrow) narrow.push_back(c);
    }
    std::vector<std::string> lines = LayOut(cells, all);
    size_t widest = 0;
    for (const std::string& line : lines) widest = std::max(widest, DisplayWidth(line));
    if (!verbose && widest > OutputColumns()) lines = LayOut(cells, narrow);
    for (const std::string& line : lines) std::printf("%s\n", line.c_str());
}

// What -v says of one probed node.
std::string ProbeText(const Probe& p, const std::vector<int>& handles) {
    if (p.verdict == ProbeVerdict::kSupported) {
        int handle = 0;
        for (int h : handles) {
            if (SgOfHandle(h) == p.sg_index) handle = h;
        }
        if (handle) return "supported, handle " + std::to_string(handle);
        if (p.asked_by_library) {
            return "supported, but no handle was left for it (the library gives " +
                   std::to_string(MAX_DEVICES) + " at most)";
        }
        return "supported (it answers the tag query now), but the enumeration could not ask "
               "it; run 'tqusb list' again";
    }
    std::string what = "passed over: " + p.Reason();
    if (p.verdict == ProbeVerdict::kPermission) {
        std::string group = NodeGroup(NodePath(p.sg_index));
        if (!group.empty()) what += " (group " + group + ")";
    }
    if (p.verdict == ProbeVerdict::kBusy) what += "; " + BusyAdvice(NodePath(p.sg_index));
    return what;
}

void PrintProbes(const NodeMap& m, const std::vector<int>& handles) {
    if (!m.listed) {
        std::printf("/sys/class/scsi_generic cannot be read: no SCSI generic nodes\n");
    } else {
        std::printf("probed %zu SCSI generic node%s:\n", m.probes.size(),
                    m.probes.size() == 1 ? "" : "s");
    }
    for (const Probe& p : m.probes) {
        std::printf("  %-10s %s\n", NodePath(p.sg_index).c_str(), ProbeText(p, handles).c_str());
    }
}

}  // namespace

int RunList(Options& o) {
    std::vector<int> handles = Enumerate();
    // Only -v and the explanation of an empty list probe the nodes again.
    NodeMap m;
    if (o.verbose > 0 || handles.empty()) m = MapNodes(-1);
    std::vector<Row> rows = ReadRows(handles);
    if (o.json) return PrintListJson(o, rows, m);

    if (!rows.empty()) PrintTable(rows, o.verbose > 0);
    if (o.verbose > 0) {
        if (!rows.empty()) std::printf("\n");
        PrintProbes(m, handles);
    }
    // The table goes out before a message about an empty list.
    if (std::fflush(stdout) != 0) {
        Fail(kExitLocalFile, std::string("cannot write standard output: ") + std::strerror(errno) +
                                 "; the output is incomplete");
    }
    if (rows.empty()) NoDevice(m);
    return kExitOk;
}

}  // namespace tqcli
