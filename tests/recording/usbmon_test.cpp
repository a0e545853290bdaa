// SPDX-License-Identifier: MIT
// usbmon captures into recordings: one Bulk-Only conversation (enumeration,
// a tag query, a refused write with usb-storage's REQUEST SENSE after it, a
// phase error, a read in two URBs, a time-out the host ends with a reset)
// written in each container the import reads (pcap with link type 189 or
// 220, in either byte order, and pcapng), and the captures it must refuse.
#include "usbmon.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "recording.h"

namespace tqsim {
namespace {

using Bytes = std::vector<uint8_t>;

enum class Container { kPcap189, kPcap220, kPcap220BigEndian, kPcapng220 };

// A capture written as libpcap writes one of usbmon.
class Capture {
  public:
    explicit Capture(Container c) : c_(c) {}
    void Urb(char type, uint8_t xfer, uint8_t ep, int dev, int64_t ts_us, int32_t status,
             uint32_t length, const Bytes& data, const uint8_t* setup = nullptr,
             uint32_t len_cap = ~0u) {
        Bytes p;
        Put(&p, 8, ++id_);
        p.push_back(static_cast<uint8_t>(type));
        p.push_back(xfer);
        p.push_back(ep);
        p.push_back(static_cast<uint8_t>(dev));
        Put(&p, 2, 1);                        // bus
        p.push_back(setup ? 0 : '-');         // flag_setup
        p.push_back(data.empty() ? '<' : 0);  // flag_data
        Put(&p, 8, static_cast<uint64_t>(ts_us / 1000000));
        Put(&p, 4, static_cast<uint64_t>(ts_us % 1000000));
        Put(&p, 4, static_cast<uint32_t>(status));
        Put(&p, 4, length);
        Put(&p, 4, len_cap == ~0u ? data.size() : len_cap);
        for (int i = 0; i < 8; ++i) p.push_back(setup ? setup[i] : 0);
        if (c_ != Container::kPcap189) Put(&p, 16, 0);  // interval .. ndesc
        p.insert(p.end(), data.begin(), data.end());
        packets_.push_back(p);
    }
    // The same id for a submission and its completion.
    void SameUrb() { --id_; }
    std::string Text() const {
        Bytes out;
        const uint32_t link = c_ == Container::kPcap189 ? 189 : 220;
        if (c_ == Container::kPcapng220) {
            Block(&out, 0x0A0D0D0A,
                  {0x4D, 0x3C, 0x2B, 0x1A, 1, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                   0xff});
            Bytes idb;
            Put(&idb, 2, link);
            Put(&idb, 2, 0);
            Put(&idb, 4, 262144);
            Block(&out, 1, idb);
            for (const Bytes& p : packets_) {
                Bytes epb;
                Put(&epb, 4, 0);
                Put(&epb, 8, 0);
                Put(&epb, 4, p.size());
                Put(&epb, 4, p.size());
                epb.insert(epb.end(), p.begin(), p.end());
                while (epb.size() % 4) epb.push_back(0);
                Block(&out, 6, epb);
            }
        } else {
            Put(&out, 4, 0xa1b2c3d4);
            Put(&out, 2, 2);
            Put(&out, 2, 4);
            Put(&out, 8, 0);
            Put(&out, 4, 262144);
            Put(&out, 4, link);
            for (const Bytes& p : packets_) {
                Put(&out, 8, 0);
                Put(&out, 4, p.size());
                Put(&out, 4, p.size());
                out.insert(out.end(), p.begin(), p.end());
            }
        }
        return std::string(out.begin(), out.end());
    }

  private:
    // Numbers in the byte order of the capture; the usbmon header as the
    // capturing host wrote it, which is the file's order.
    void Put(Bytes* b, int n, uint64_t v) const {
        for (int i = 0; i < n; ++i) {
            const int shift = c_ == Container::kPcap220BigEndian ? 8 * (n - 1 - i) : 8 * i;
            b->push_back(n == 16 ? 0 : static_cast<uint8_t>(v >> shift));
        }
    }
    void Block(Bytes* out, uint32_t type, const Bytes& body) const {
        Put(out, 4, type);
        Put(out, 4, body.size() + 12);
        out->insert(out->end(), body.begin(), body.end());
        Put(out, 4, body.size() + 12);
    }
    Container c_;
    uint64_t id_ = 0;
    std::vector<Bytes> packets_;
};

constexpr uint8_t kOut = 0x02, kIn = 0x81;
constexpr int kDev = 2;

Bytes Cbw(uint32_t tag, uint32_t len, bool in, const Bytes& cdb) {
    Bytes b = {'U', 'S', 'B', 'C'};
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(tag >> (8 * i)));
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(len >> (8 * i)));
    b.push_back(in ? 0x80 : 0);
    b.push_back(0);
    b.push_back(static_cast<uint8_t>(cdb.size()));
    b.insert(b.end(), cdb.begin(), cdb.end());
    b.resize(31, 0);
    return b;
}

Bytes Csw(uint32_t tag, uint32_t residue, uint8_t status) {
    Bytes b = {'U', 'S', 'B', 'S'};
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(tag >> (8 * i)));
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(residue >> (8 * i)));
    b.push_back(status);
    return b;
}

const Bytes kTagCdb = {0xC5, 0x07, 0, 0, 0, 0, 0, 0, 0, 0x04, 0xFF, 0x02, 0, 0, 0, 0};
const Bytes kSense = {0x70, 0, 0x07, 0, 0, 0, 0, 0x0a, 0, 0, 0, 0, 0x27, 0, 0, 0, 0, 0};

// One command: the CBW, its data in or out (in pieces of `pieces` bytes),
// the CSW.
void Command(Capture* c, int64_t* t, uint32_t tag, const Bytes& cdb, bool in, const Bytes& data,
             uint32_t len, uint8_t csw_status, int dev = kDev, size_t pieces = 0) {
    c->Urb('S', 3, kOut, dev, (*t)++, -115, 31, Cbw(tag, len, in, cdb));
    c->SameUrb();
    c->Urb('C', 3, kOut, dev, (*t)++, 0, 31, {});
    for (size_t at = 0; at < data.size();) {
        const size_t n = pieces ? std::min(pieces, data.size() - at) : data.size() - at;
        const Bytes part(data.begin() + static_cast<long>(at),
                         data.begin() + static_cast<long>(at + n));
        c->Urb('S', 3, in ? kIn : kOut, dev, (*t)++, -115, static_cast<uint32_t>(n),
               in ? Bytes() : part);
        c->SameUrb();
        c->Urb('C', 3, in ? kIn : kOut, dev, (*t)++, 0, static_cast<uint32_t>(n),
               in ? part : Bytes());
        at += n;
    }
    c->Urb('S', 3, kIn, dev, (*t)++, -115, 13, {});
    c->SameUrb();
    c->Urb('C', 3, kIn, dev, (*t)++, 0, 13,
           Csw(tag, len - static_cast<uint32_t>(data.size()), csw_status));
}

std::string Conversation(Container k) {
    Capture c(k);
    int64_t t = 5000000;
    // the enumeration: device descriptor and the serial's string
    const uint8_t get_device[8] = {0x80, 0x06, 0x00, 0x01, 0, 0, 18, 0};
    c.Urb('S', 2, 0x80, kDev, t++, -115, 18, {}, get_device);
    c.SameUrb();
    c.Urb('C', 2, 0x80, kDev, t++, 0, 18,
          {18, 1, 0, 2, 0, 0, 0, 64, 0x6b, 0x1d, 0x04, 0x01, 0, 1, 1, 2, 3, 1});
    const uint8_t get_serial[8] = {0x80, 0x06, 0x03, 0x03, 0x09, 0x04, 255, 0};
    c.Urb('S', 2, 0x80, kDev, t++, -115, 255, {}, get_serial);
    c.SameUrb();
    c.Urb('C', 2, 0x80, kDev, t++, 0, 10, {10, 3, 'T', 0, 'Q', 0, '0', 0, '1', 0});
    // a tag query
    Command(&c, &t, 1, kTagCdb, true, {'T', 'Q', 'M', 'B'}, 4, 0);
    // a write refused, and usb-storage's REQUEST SENSE
    const Bytes write = {0xC4, 0x07, 0, 0, 0x60, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0};
    Command(&c, &t, 2, write, false, {1, 2, 3, 4}, 4, 1);
    Command(&c, &t, 3, {0x03, 0, 0, 0, 18, 0}, true, kSense, 18, 0);
    // a command of another device between
    Command(&c, &t, 9, kTagCdb, true, {'M', 'S', 'D', 'C'}, 4, 0, 3);
    // a phase error: the host asked for 2 bytes of the tag
    Bytes short_tag = kTagCdb;
    short_tag[9] = 2;
    c.Urb('S', 3, kOut, kDev, t++, -115, 31, Cbw(4, 2, true, short_tag));
    c.SameUrb();
    c.Urb('C', 3, kOut, kDev, t++, 0, 31, {});
    c.Urb('S', 3, kIn, kDev, t++, -115, 2, {});
    c.SameUrb();
    c.Urb('C', 3, kIn, kDev, t++, -32, 0, {});
    c.Urb('S', 3, kIn, kDev, t++, -115, 13, {});
    c.SameUrb();
    c.Urb('C', 3, kIn, kDev, t++, 0, 13, Csw(4, 2, 2));
    // a read of 1000 bytes in two URBs
    Bytes data(1000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    const Bytes read = {0xC3, 0x07, 0, 0, 0x50, 0, 0, 0, 0x03, 0xE8, 0, 0, 0, 0, 0, 0};
    Command(&c, &t, 5, read, true, data, 1000, 0, kDev, 512);
    // a read the host gives up on: the URB taken back, a Bulk-Only reset
    c.Urb('S', 3, kOut, kDev, t++, -115, 31, Cbw(6, 128, true, read));
    c.SameUrb();
    c.Urb('C', 3, kOut, kDev, t++, 0, 31, {});
    c.Urb('S', 3, kIn, kDev, t++, -115, 128, {});
    c.SameUrb();
    t += 2000000;
    c.Urb('C', 3, kIn, kDev, t++, -104, 0, {});
    const uint8_t reset[8] = {0x21, 0xFF, 0, 0, 0, 0, 0, 0};
    c.Urb('S', 2, 0x00, kDev, t++, -115, 0, {}, reset);
    Command(&c, &t, 7, kTagCdb, true, {'T', 'Q', 'M', 'B'}, 4, 0);
    return c.Text();
}

class UsbmonImport : public ::testing::TestWithParam<Container> {};

TEST_P(UsbmonImport, RebuildsEveryCommandWithItsOutcome) {
    Recording rec;
    std::vector<std::string> notes;
    std::string error;
    ImportOptions options;
    ASSERT_TRUE(ImportUsbmon(Conversation(GetParam()), "cap", options, &rec, &notes, &error))
        << error;
    ASSERT_EQ(rec.devices.size(), 2u);
    const RecordedDevice& d = rec.devices[0];
    EXPECT_EQ(d.sg, 0);
    EXPECT_EQ(d.devnum, kDev);
    EXPECT_EQ(d.vendor_id, 0x1d6b);
    EXPECT_EQ(d.product_id, 0x0104);
    EXPECT_EQ(d.serial, std::string("TQ01"));
    EXPECT_EQ(d.kind, RecordedKind::kSupported);
    EXPECT_EQ(rec.devices[1].kind, RecordedKind::kForeign);

    std::vector<const RecordedRequest*> mine;
    for (const RecordedRequest& r : rec.requests) {
        if (r.sg == 0) mine.push_back(&r);
    }
    // the REQUEST SENSE is folded into the write it belongs to
    ASSERT_EQ(mine.size(), 6u);
    const RecordedRequest& tag = *mine[0];
    EXPECT_EQ(tag.cdb, kTagCdb);
    EXPECT_EQ(tag.direction, kDirIn);
    EXPECT_EQ(tag.length, 4u);
    EXPECT_EQ(tag.status, 0);
    EXPECT_EQ(tag.resid, 0);
    EXPECT_EQ(tag.data_in, (Bytes{'T', 'Q', 'M', 'B'}));

    const RecordedRequest& write = *mine[1];
    EXPECT_EQ(write.direction, kDirOut);
    EXPECT_EQ(write.data_out, (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(write.status, 0x02);
    EXPECT_EQ(write.driver_status, 0x08);
    EXPECT_EQ(write.sense, kSense);

    const RecordedRequest& phase = *mine[2];
    EXPECT_EQ(phase.host_status, 0x07);
    EXPECT_EQ(phase.status, 0);
    EXPECT_EQ(phase.resid, 2);
    EXPECT_TRUE(phase.data_in.empty());

    const RecordedRequest& read = *mine[3];
    EXPECT_EQ(read.length, 1000u);
    EXPECT_EQ(read.resid, 0);
    ASSERT_EQ(read.data_in.size(), 1000u);
    EXPECT_EQ(read.data_in[999], static_cast<uint8_t>(999 * 7));

    const RecordedRequest& timed_out = *mine[4];
    EXPECT_EQ(timed_out.host_status, 0x03);
    EXPECT_EQ(timed_out.resid, 128);
    EXPECT_GE(timed_out.elapsed_us.value_or(0), 2000000u);

    EXPECT_EQ(mine[5]->data_in, (Bytes{'T', 'Q', 'M', 'B'}));
    // written and read back, as the import writes it
    std::string text;
    RecordingWriter(&text).All(rec);
    Recording back;
    EXPECT_TRUE(ParseRecording(text, "import", &back, &error)) << error;
}

std::string ContainerName(const ::testing::TestParamInfo<Container>& i) {
    const char* names[] = {"pcap189", "pcap220", "pcap220_big_endian", "pcapng220"};
    return names[static_cast<int>(i.param)];
}

INSTANTIATE_TEST_SUITE_P(Containers, UsbmonImport,
                         ::testing::Values(Container::kPcap189, Container::kPcap220,
                                           Container::kPcap220BigEndian, Container::kPcapng220),
                         ContainerName);

TEST(UsbmonImportOptions, TakesTheDevicesAskedForUnderTheirIndexes) {
    Recording rec;
    std::vector<std::string> notes;
    std::string error;
    ImportOptions options;
    options.usb = {{1, 3}};
    options.sg = {5};
    ASSERT_TRUE(
        ImportUsbmon(Conversation(Container::kPcap220), "cap", options, &rec, &notes, &error))
        << error;
    ASSERT_EQ(rec.devices.size(), 1u);
    EXPECT_EQ(rec.devices[0].sg, 5);
    EXPECT_EQ(rec.devices[0].devnum, 3);
    ASSERT_EQ(rec.requests.size(), 1u);
    EXPECT_EQ(rec.requests[0].data_in, (Bytes{'M', 'S', 'D', 'C'}));
}

TEST(UsbmonImportRefuses, WhatItCannotRead) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* says;
    };
    Capture cut(Container::kPcap220);
    int64_t t = 0;
    cut.Urb('S', 3, kOut, kDev, t++, -115, 31, Cbw(1, 4096, true, kTagCdb));
    cut.Urb('C', 3, kIn, kDev, t++, 0, 4096, Bytes(100, 1), nullptr, 100);
    std::string not_usb = Capture(Container::kPcap220).Text();
    not_usb[20] = 1;  // link type 1, Ethernet
    const std::vector<Case> cases = {
        {"short", "ab", "not a pcap"},
        {"text", "tqusb-recording 1\n", "not a pcap"},
        {"ethernet", not_usb, "link type 1 is not usbmon's"},
        {"no_commands", Capture(Container::kPcap189).Text(), "no Bulk-Only"},
        {"snap_length", cut.Text(), "snap length"},
    };
    for (const Case& c : cases) {
        Recording rec;
        std::vector<std::string> notes;
        std::string error;
        EXPECT_FALSE(ImportUsbmon(c.bytes, "cap", ImportOptions(), &rec, &notes, &error)) << c.name;
        EXPECT_NE(error.find(c.says), std::string::npos) << c.name << ": " << error;
        EXPECT_EQ(error.rfind("cap: ", 0), 0u) << c.name << ": " << error;
    }
}

}  // namespace
}  // namespace tqsim
