// SPDX-License-Identifier: MIT
// tqusb list: the supported devices and what sysfs tells of them.
#include "tool.h"

namespace tqcli {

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
    for (const T& item : items) array += (array.size() > 1 ? "," : "") + each(item).Text();
    return array + "]";
}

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
    return j;
}

int PrintListJson(const Options& o, const std::vector<Row>& rows, const NodeMap& m) {
    Json top;
    top.Str("command", "list").Raw("devices", JsonArray(rows, RowJson));
    if (o.verbose > 0) top.Raw("probed", JsonArray(m.probes, ProbeJson));
    if (rows.empty()) NoDevice(m);
    top.Print();
    return kExitOk;
}

// Columns as wide as their widest entry; the last one unpadded.
void PrintTable(const std::vector<Row>& rows) {
    std::vector<std::vector<std::string>> table = {{"HANDLE", "NODE", "USB-ID", "SERIAL",
                                                    "USB-PATH", "BLOCK", "VENDOR", "MODEL", "REV",
                                                    "MANUFACTURER", "PRODUCT"}};
    for (const Row& r : rows) {
        table.push_back({std::to_string(r.handle), r.sg >= 0 ? NodePath(r.sg) : "?",
                         Column(r.info.usb_id), Column(r.info.serial), Column(r.info.usb_path),
                         r.info.block.empty() ? "-" : "/dev/" + r.info.block, Column(r.info.vendor),
                         Column(r.info.model), Column(r.info.rev), Column(r.info.manufacturer),
                         Column(r.info.product)});
    }
    std::vector<size_t> width(table[0].size(), 0);
    for (const auto& line : table) {
        for (size_t c = 0; c < line.size(); ++c) width[c] = std::max(width[c], line[c].size());
    }
    for (const auto& line : table) {
        std::string text;
        for (size_t c = 0; c < line.size(); ++c) {
            text += line[c];
            if (c + 1 < line.size()) text += std::string(width[c] - line[c].size() + 2, ' ');
        }
        std::printf("%s\n", text.c_str());
    }
}

// What -v says of one probed node.
std::string ProbeText(const Probe& p, const std::vector<int>& handles) {
    if (p.verdict == ProbeVerdict::kSupported) {
        int handle = 0;
        for (int h : handles) {
            if (SgOfHandle(h) == p.sg_index) handle = h;
        }
        return handle ? "supported, handle " + std::to_string(handle)
                      : "supported, but the library gave it no handle";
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

    if (!rows.empty()) PrintTable(rows);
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
