// Capsule checks, caller classes and the board identity, as the board's
// firmware sees them: SMIs 0x1D/0x1F in the trace, the method byte the
// firmware accepted, status codes and QELM_message.
#include <algorithm>

#include "tests/updater/updater_fixture.h"

namespace updater_test {
namespace {

class CapsuleValidation : public UpdaterTest {};

size_t count(const std::vector<uint8_t>& v, uint8_t code) { return size_t(std::count(v.begin(), v.end(), code)); }

TEST_F(CapsuleValidation, BrokenCapsulesAreRefusedWithTheirStatus) {
    struct Case {
        const char* what;
        void (*breakIt)(std::vector<uint8_t>&);
        uint32_t status;
        const char* message;
        bool uploaded;
    } cases[] = {
        {"header size 0x800", [](std::vector<uint8_t>& c) { storeLe32(c.data() + 16, 0x800); },
         0x80001000, "The file format is not correct. Ensure that the filename extension is .CAP.", false},
        {"wrong GUID", [](std::vector<uint8_t>& c) { c[0] ^= 1; }, 0x80001000,
         "The file format is not correct. Ensure that the filename extension is .CAP.", false},
        {"image offset past the capsule", [](std::vector<uint8_t>& c) { c[28] = 0x01; c[29] = 0x10; },
         0x80001000, "The file format is not correct. Ensure that the filename extension is .CAP.", false},
        {"size field 0x1800000", [](std::vector<uint8_t>& c) { storeLe32(c.data() + 24, 0x1800000); },
         0x80001001, "Failed to securely load BIOS.", false},
        {"image byte changed after signing", [](std::vector<uint8_t>& c) { c[0x1000 + 0xB00000] ^= 0x80; },
         0x80001002, "Security verification failed.", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        boot();
        fenwick().callerId() = 0x0102;
        auto capsule = capsuleOf(newerSpec());
        c.breakIt(capsule);
        EXPECT_EQ(fenwick().check(capsule), c.status);
        EXPECT_EQ(fenwick().message(), c.message);
        EXPECT_EQ(count(smiCodes(), 0x1D), c.uploaded ? 385u : 0u);
        EXPECT_EQ(std::memcmp(flashBytes(), runningImage().data(), kImageSize), 0);
    }
    // Signed with a key the board does not trust.
    boot();
    fenwick().callerId() = 0x0102;
    auto foreign = capsuleOf(newerSpec(), true);
    EXPECT_EQ(fenwick().check(foreign), 0x80001002u);
    EXPECT_FALSE(sim::board().flash().secureFlash().updateAuthorised());
}

// A development build of the firmware (acceptEveryMethod, what the fuzz
// target runs on) accepts an unsigned capsule, even in an update pass that
// no check pass uploaded; the board's own firmware refuses both.
TEST_F(CapsuleValidation, DevelopmentFirmwareAcceptsWhatTheBoardsOwnRefuses) {
    const std::vector<uint8_t> unsignedCapsule = sim::capsule::assemble(sim::image::build(newerSpec()));
    for (bool development : {false, true}) {
        SCOPED_TRACE(development ? "development firmware" : "the board's firmware");
        boot();
        sim::board().flash().secureFlash().acceptEveryMethod(development);
        fenwick().callerId() = 0x0102;
        auto capsule = unsignedCapsule;
        EXPECT_EQ(fenwick().update(capsule), development ? 0u : 0x80001002u);
        EXPECT_EQ(sim::board().flash().secureFlash().updateAuthorised(), development);
        EXPECT_EQ(std::memcmp(flashBytes(), runningImage().data(), kImageSize) != 0, development);
        EXPECT_EQ(count(smiCodes(), 0x1D), 0u) << "an update pass uploads nothing";
    }
}

TEST_F(CapsuleValidation, CallerClassesDecideVerifyMethodAndWritePhase) {
    struct Case {
        uint32_t caller, flags;
        uint32_t checkStatus;
        size_t checkMethodSmis;  // SMI 0x1F in the check pass
        uint8_t updateMethod;    // method byte the firmware accepted in the update pass
        bool writes;
    } cases[] = {
        {0x0101, 0, 0, 0, 2, false},
        {0x0102, 0, 0, 1, 2, true},
        {0x0200, 0, 0, 0, 2, false},
        {0x2101, 0, 0, 0, 2, false},
        {0x0300, 0, 0, 0, 4, false},
        {0x0101, UPDATE_FLAG_RUNTIME, 0, 1, 4, true},
        {0x0000, 0, 0x80000022, 0, 0, false},
        {0x0400, 0, 0x80000022, 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("caller 0x" + std::to_string(c.caller) + " flags " + std::to_string(c.flags));
        boot();
        fenwick().callerId() = c.caller;
        std::strcpy(&fenwick().data<char>("QELM_message"), "previous");
        auto capsule = capsuleOf(newerSpec());
        ASSERT_EQ(fenwick().check(capsule, c.flags), c.checkStatus);
        if (c.checkStatus != 0) {
            EXPECT_EQ(fenwick().message(), "previous");  // a refused check leaves the message
            EXPECT_TRUE(smiCodes().empty());
            continue;
        }
        EXPECT_EQ(count(smiCodes(), 0x1D), 385u);
        EXPECT_EQ(count(smiCodes(), 0x1F), c.checkMethodSmis);
        sim::board().trace().clear();
        ASSERT_EQ(fenwick().update(capsule, c.flags), 0u);
        EXPECT_EQ(count(smiCodes(), 0x1D), 0u);  // the update pass uploads nothing
        EXPECT_EQ(count(smiCodes(), 0x1F), 1u);
        EXPECT_EQ(sim::board().flash().secureFlash().acceptedMethod(), c.updateMethod);
        bool wrote = std::memcmp(flashBytes(), runningImage().data(), kImageSize) != 0;
        EXPECT_EQ(wrote, c.writes);
        if (!c.writes) {
            EXPECT_TRUE(portWrites(0x80).empty());  // no POST code: stopped after the verify
            // No success text: the sequence's own first text stays.
            EXPECT_EQ(fenwick().message(), "Image integrity check failed.");
        }
    }
}

TEST_F(CapsuleValidation, RunningIdentityTagIsChecked) {
    struct Case {
        const char* what;
        sim::image::Identity id;
        uint32_t flags, status;
        const char* message;
    } cases[] = {
        {"project", {.project = "R2719"}, 0, 0x80000001, "Image integrity check failed."},
        {"model with more characters", {.model = "KORAL-X100-EDGE-M2X"}, 0, 0x80000002, "Image integrity check failed."},
        {"customer", {.customer = "ORVB"}, 0, 0x80000004, "Image integrity check failed."},
        {"refusal byte", {.refusal = 1}, 0, 0x80000005, "Image outdated. "},
        {"refusal byte skipped", {.refusal = 1}, UPDATE_FLAG_SKIP_IDENTITY, 0, "Image validation sucessfully completed. "},
        {"no tag", {.withTag = false}, 0, 0x80000010, "Image integrity check failed."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        boot();
        std::vector<uint8_t> img = runningImage();
        if (c.id.withTag) ASSERT_TRUE(sim::image::setIdentity(img, c.id));
        else std::memset(img.data() + sim::image::tagOffset(img) - 32, 0xFF, 32 + kTagSize);
        sim::board().flash().flash().programWhole(img);
        fenwick().callerId() = 0x0102;
        auto capsule = capsuleOf(newerSpec());
        EXPECT_EQ(fenwick().check(capsule, c.flags), c.status);
        EXPECT_EQ(fenwick().message(), c.message);
    }
}

// The new image's tag is checked as the running one is: once written it is
// what every later update is checked against. Refused in the check pass and
// in an update pass, before anything is erased.
TEST_F(CapsuleValidation, NewImageMustCarryThisBoardsIdentity) {
    struct Case {
        const char* what;
        sim::image::Identity id;
        uint32_t flags, status;
        const char* message;  // in both passes
    } cases[] = {
        {"another project", {.project = "R2719"}, 0, 0x80000001, "The new image is for another project."},
        {"another model", {.model = "KORAL-X100-EDGE-M3"}, 0, 0x80000002, "The new image is for another board model."},
        {"another customer", {.customer = "ORVB"}, 0, 0x80000004, "The new image is for another customer."},
        {"no tag", {.withTag = false}, 0, 0x80000010, "The new image has no identity tag."},
        {"no tag, identity checks skipped", {.withTag = false}, UPDATE_FLAG_SKIP_IDENTITY, 0x80000010,
         "The new image has no identity tag."},
        {"another model, identity checks skipped", {.model = "KORAL-X100-EDGE-M3"}, UPDATE_FLAG_SKIP_IDENTITY, 0,
         "Image validation sucessfully completed. "},
        // The new firmware's own refusal byte is its choice: not refused here.
        {"refusal byte set", {.refusal = 1}, 0, 0, "Image validation sucessfully completed. "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        boot();
        fenwick().callerId() = 0x0102;
        sim::image::ImageSpec want = newerSpec();
        want.identity = c.id;
        auto capsule = capsuleOf(want);
        EXPECT_EQ(fenwick().check(capsule, c.flags), c.status);
        EXPECT_EQ(fenwick().message(), c.message);
        if (c.status == 0) continue;
        EXPECT_TRUE(sim::board().flash().secureFlash().updateAuthorised());  // the signature was good
        sim::board().trace().clear();
        EXPECT_EQ(fenwick().update(capsule, c.flags), c.status);
        EXPECT_EQ(fenwick().message(), c.message);
        EXPECT_TRUE(portWrites(0x80).empty());  // the write phase never began
        EXPECT_EQ(std::memcmp(flashBytes(), runningImage().data(), kImageSize), 0);
    }
}

// The running firmware's codes come first, in their own order, whatever the
// new image holds; only a running firmware that passes lets the new image's
// checks speak.
TEST_F(CapsuleValidation, RunningFirmwareIsCheckedBeforeTheNewImage) {
    struct Case {
        const char* what;
        sim::image::Identity running, incoming;
        uint32_t status;
        const char* message;
    } cases[] = {
        {"running project mismatch, tagless image", {.project = "R2719"}, {.withTag = false}, 0x80000001,
         "Image integrity check failed."},
        {"running customer mismatch, image of another model", {.customer = "ORVB"}, {.model = "KORAL-X100-EDGE-M3"},
         0x80000004, "Image integrity check failed."},
        {"running refusal byte, tagless image", {.refusal = 1}, {.withTag = false}, 0x80000005, "Image outdated. "},
        {"running firmware good, tagless image", {}, {.withTag = false}, 0x80000010,
         "The new image has no identity tag."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        boot();
        std::vector<uint8_t> img = runningImage();
        ASSERT_TRUE(sim::image::setIdentity(img, c.running));
        sim::board().flash().flash().programWhole(img);
        fenwick().callerId() = 0x0102;
        sim::image::ImageSpec want = newerSpec();
        want.identity = c.incoming;
        auto capsule = capsuleOf(want);
        EXPECT_EQ(fenwick().check(capsule), c.status);
        EXPECT_EQ(fenwick().message(), c.message);
        EXPECT_EQ(fenwick().update(capsule), c.status);
        EXPECT_EQ(fenwick().message(), c.message);
        EXPECT_EQ(std::memcmp(flashBytes(), img.data(), kImageSize), 0);
    }
}

TEST_F(CapsuleValidation, ReadBackFollowsThePolicy) {
    std::vector<uint8_t> buffer(kImageSize);
    uint32_t length = kImageSize - 1;
    EXPECT_EQ(fenwick().read(buffer.data(), &length), 0x80000021u);
    EXPECT_EQ(fenwick().message(), "Incorrect bios size in DMI.");
    EXPECT_TRUE(sim::board().trace().events().empty());  // the hardware was not touched

    length = kImageSize;
    EXPECT_EQ(fenwick().read(buffer.data(), &length), 0x80001004u);
    EXPECT_EQ(fenwick().message(), "BIOS backup is not supported due to security policy.");
    // Only the ASFH descriptor and the four secure-flash buffers stay mapped.
    EXPECT_EQ(sim::board().memory().liveMappings(), 5u);

    boot({{"flash", {{"signedUpdate", false}}}});
    EXPECT_EQ(fenwick().read(buffer.data(), &length), 0u);
    EXPECT_EQ(length, kImageSize);
    EXPECT_EQ(std::memcmp(buffer.data(), flashBytes(), kImageSize), 0);
    EXPECT_EQ(fenwick().message(), "Image read successfully completed.");
    fenwick().callerId() = 0x0102;
    auto capsule = capsuleOf(newerSpec());
    EXPECT_EQ(fenwick().check(capsule), 0x80001002u);
    EXPECT_EQ(fenwick().message(), "Image integrity check failed.");
}

}  // namespace
}  // namespace updater_test
