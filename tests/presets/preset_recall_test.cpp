/*
 * Runs the preset recall transaction against an in-memory host and checks what it writes, in which
 * order, and what remains when a call fails. FakeHost hands out adapters and callbacks bound to
 * its own arrays, and write attempts and callbacks append to one shared log that tests compare as
 * a list of strings. A good run checks its records, takes a snapshot, opens the edit block, writes
 * the slots, closes the block, then sends budget, reconcile and notify. A write that throws leads
 * to restores in reverse order, after which the block is still closed and the change notified.
 */
#include "presets/PresetRecall.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "presets/PresetFormatInternal.h"

namespace velmora {
namespace {

// Keys are matched by exact equality of doubles. That works because the tests use this same
// constant for the key and for the recall, with no arithmetic in between.
constexpr double kRecallTime = 24.0;

// A host parameter with keys, and the log of every call the transaction makes on it.
struct FakeDouble {
    // Read by Value only while there are no keys. Once a key exists the number stays stored but no
    // longer counts.
    double staticValue = 0.0;
    std::map<double, double> keys;
    bool autoKeying = false;
    // Takes the first key at or after t and decides from there. With keys at 10 and 30, t = 24
    // finds 30, which is no exact hit, so the key at 10 gives the value. For t = 5 the first key
    // gives it, and for t = 40 the search runs off the end and the key at 30 gives it. Nothing is
    // interpolated. The empty map has to be handled first, because the last line needs at least
    // one key.
    double Value(double t) const {
        if (keys.empty()) return staticValue;
        auto it = keys.lower_bound(t);
        if (it != keys.end() && it->first == t) return it->second;
        return it == keys.begin() ? it->second : std::prev(it)->second;  // hold the previous key
    }
};

// The adapters and callbacks capture this object and pointers into its arrays, so the host must
// outlive them and must not be moved or copied in their place. Adapters may be requested
// repeatedly; each set works on the same state.
struct FakeHost {
    std::array<FakeDouble, kPresetRecallDoubleSlots> doubles{};
    std::array<int32_t, kPresetRecallIntegerSlots> integers{};
    // A write attempt is logged before it can fail, so a refused write still appears. The reading
    // adapters log nothing: an empty log shows that no write was tried, not that nothing was read.
    std::vector<std::string> log;
    // Which write throws: "d5" / "i9" and how many times (writes and restores count alike).
    std::map<std::string, int> failures;
    // Handed back by the notify callback. Tests look for 77 in the outcome as the sign that the
    // number came from that callback.
    uint64_t generation = 77;

    // Uses up one planned failure per call. A count of 1 makes the write throw and lets its
    // restore succeed, while a count of 2 makes both throw. A slot with no entry, or with its
    // count down to 0, passes.
    void MaybeFail(const std::string& slot) {
        auto it = failures.find(slot);
        if (it != failures.end() && it->second > 0) {
            --it->second;
            throw std::runtime_error("host refused " + slot);
        }
    }

    // The three changing calls log first, may throw next and touch the state last, so a refused
    // call leaves the slot as it was.
    std::array<PresetRecallDoubleAdapter, kPresetRecallDoubleSlots> DoubleAdapters() {
        std::array<PresetRecallDoubleAdapter, kPresetRecallDoubleSlots> a;
        for (size_t s = 0; s < a.size(); ++s) {
            const std::string id = "d" + std::to_string(s);
            FakeDouble* p = &doubles[s];
            a[s].valueAtTime = [p](double t) { return p->Value(t); };
            a[s].isAnimating = [p] { return !p->keys.empty(); };
            a[s].isAutoKeying = [p] { return p->autoKeying; };
            // Reports exact hits only and leaves keyTime alone otherwise. Keys at 10 and 30 do not
            // count for 24, so a recall there adds a key that the rollback can delete again.
            a[s].keyAtTime = [p](double t, double& keyTime) {
                if (p->keys.count(t) == 0) return false;
                keyTime = t;
                return true;
            };
            // The id is copied into the lambda because it belongs to one pass of the loop, while p
            // points into the host and stays valid afterwards.
            a[s].setValue = [this, p, id](double v) {
                log.push_back(id + ".set");
                MaybeFail(id);
                p->staticValue = v;
            };
            a[s].setValueAtTime = [this, p, id](double t, double v) {
                log.push_back(id + ".key");
                MaybeFail(id);
                p->keys[t] = v;
            };
            // Deleting draws on the same failure count as the two writes, so a failure planned for
            // d3 hits whichever of the three is called next.
            a[s].deleteKeyAtTime = [this, p, id](double t) {
                log.push_back(id + ".delete");
                MaybeFail(id);
                p->keys.erase(t);
            };
        }
        return a;
    }

    // Integer slots carry no keys here, so one setter serves both the recall and the restore.
    std::array<PresetRecallIntegerAdapter, kPresetRecallIntegerSlots> IntegerAdapters() {
        std::array<PresetRecallIntegerAdapter, kPresetRecallIntegerSlots> a;
        for (size_t s = 0; s < a.size(); ++s) {
            const std::string id = "i" + std::to_string(s);
            int32_t* v = &integers[s];
            a[s].getValue = [v] { return *v; };
            a[s].setValue = [this, v, id](int32_t value) {
                log.push_back(id + ".set");
                MaybeFail(id);
                *v = value;
            };
        }
        return a;
    }

    // Returns a plain record whose members can be replaced one at a time, which is how tests make
    // a single callback throw or go missing.
    PresetRecallCallbacks Callbacks() {
        PresetRecallCallbacks c;
        c.beginEditBlock = [this](std::string_view name) { log.push_back("begin:" + std::string(name)); };
        c.endEditBlock = [this] { log.push_back("end"); };
        c.applyDecodedResultBudget = [this](uint64_t bytes) { log.push_back("budget:" + std::to_string(bytes)); };
        c.reconcileHardwareSettings = [this] { log.push_back("reconcile"); };
        c.notifyParameterChange = [this] {
            log.push_back("notify");
            return generation;
        };
        return c;
    }

    // Runs one transaction on the current state. A refused write comes back inside the outcome and
    // not as an exception, so the caller has to look at outcome.error.
    PresetRecallOutcome Recall(const VelmoraPreset& preset, uint64_t budget = 1234) {
        return ApplyPresetRecallTransaction(preset, kRecallTime, budget, DoubleAdapters(), IntegerAdapters(),
                                            Callbacks());
    }

    // The host state as a preset sees it now, at the recall time.
    void LoadFrom(const VelmoraPreset& preset) {
        // Sets static values only. A slot that already has keys would go on reading from them.
        const auto d = PresetRecallDoubleValues(preset);
        const auto i = PresetRecallIntegerValues(preset);
        for (size_t s = 0; s < d.size(); ++s) doubles[s].staticValue = d[s];
        for (size_t s = 0; s < i.size(); ++s) integers[s] = i[s];
    }

    // Picks slot writes by their first letter. This relies on the callback entries (begin, budget,
    // reconcile, notify, end) not starting with d or i, so a new kind of log entry must avoid both
    // letters.
    std::vector<std::string> Writes() const {
        std::vector<std::string> w;
        for (const std::string& e : log) {
            if (e[0] == 'd' || e[0] == 'i') w.push_back(e);
        }
        return w;
    }
};

// Double and integer slots are interleaved, not written one kind after the other. Ranges include
// both ends, and d0 to d40 and i0 to i35 each appear once, which gives 77 entries. The entries say
// set; a test with keyed slots has to change those to key itself.
std::vector<std::string> ExpectedWriteOrder() {
    std::vector<std::string> order;
    auto d = [&](int a, int b) {
        for (int s = a; s <= b; ++s) order.push_back("d" + std::to_string(s) + ".set");
    };
    auto i = [&](int a, int b) {
        for (int s = a; s <= b; ++s) order.push_back("i" + std::to_string(s) + ".set");
    };
    d(0, 24);
    i(0, 3);
    d(25, 25);
    i(4, 7);
    d(26, 26);
    i(8, 8);
    d(27, 40);
    i(9, 35);
    return order;
}

// Gives the fields of each kind different values, so that a slot fed from the wrong field shows up
// as a wrong number. Face controls get 0.01, 0.02 and so on by member index.
VelmoraPreset DistinctPreset() {
    VelmoraPreset p = DefaultVelmoraPreset("Distinct");
    for (size_t i = 0; i < inference::kFaceControlCount; ++i)
        p.face.*inference::kFaceControlMembers[i] = 0.01 * (i + 1);
    // One counter runs through both kinds. The first field gets 102 if it is an integer or 2.5 if
    // it is a double, the next one 103 or 3.5, so the doubles also stay clear of the face value
    // 0.25 in slot 24.
    int n = 2;
    for (const auto& field : preset_format::OperationalFields()) {
        if (field.integer) {
            IntField(p, field) = 100 + n;
        } else {
            DoubleField(p, field) = 0.5 + n;
        }
        ++n;
    }
    return p;
}

// Ties slot numbers to field keys by position: integerKeys[8] is decoded_pixel_cache_mb, so
// integer slot 8 must carry that field. Moving or inserting a key shifts the slots behind it, so
// these lists and the mapping have to change together.
TEST(PresetRecall, SlotTablesTakeTheFieldOfTheSameKey) {
    const VelmoraPreset p = DistinctPreset();
    const std::vector<std::string> doubleKeys = {"mix",
                                                 "uhd_detail_reprojection_blend",
                                                 "face_detection_crop_left",
                                                 "face_detection_crop_right",
                                                 "face_detection_crop_top",
                                                 "face_detection_crop_bottom",
                                                 "mask_expand",
                                                 "mask_feather",
                                                 "mouth_motion_smoothing",
                                                 "eye_motion_smoothing",
                                                 "motion_blur_shutter_angle",
                                                 "keyframe_stabilizer",
                                                 "keyframe_region_expand",
                                                 "keyframe_region_softness",
                                                 "plate_grain_mix",
                                                 "automatic_placement_softness"};
    const std::vector<std::string> integerKeys = {"input_encoding",
                                                  "inference_backend",
                                                  "gpu_device",
                                                  "cuda_failure_policy",
                                                  "no_face_behavior",
                                                  "temporal_consistency",
                                                  "uhd_detail_reprojection",
                                                  "uhd_detail_temporal_denoise",
                                                  "decoded_pixel_cache_mb",
                                                  "face_selection",
                                                  "show_face_detectable_region",
                                                  "preview_policy",
                                                  "manual_preview_tier",
                                                  "detail_consistency",
                                                  "mask_mode",
                                                  "mask_eye_left",
                                                  "mask_eye_right",
                                                  "mask_brows",
                                                  "mask_nose",
                                                  "mask_mouth",
                                                  "mask_cheeks",
                                                  "mask_jaw",
                                                  "mask_forehead",
                                                  "mask_overlay",
                                                  "generated_feature_detail",
                                                  "uhd_mouth_pixels",
                                                  "uhd_eye_pixels",
                                                  "mask_output",
                                                  "motion_blur",
                                                  "keyframe_interval",
                                                  "keyframe_offset",
                                                  "keyframe_placement",
                                                  "keyframe_region",
                                                  "automatic_mouth_source",
                                                  "keyframe_small_faces",
                                                  "frame_edge_fill"};
    // Gives null for an unknown key. The callers dereference the result, so each key looked up has
    // to be an operational field; mask_overlay is never looked up.
    auto field = [](const std::string& key) -> const preset_format::OperationalField* {
        for (const auto& f : preset_format::OperationalFields()) {
            if (key == f.key) return &f;
        }
        return nullptr;
    };
    const auto d = PresetRecallDoubleValues(p);
    for (size_t s = 0; s < 25; ++s) EXPECT_EQ(d[s], p.face.*inference::kFaceControlMembers[s]) << s;
    ASSERT_EQ(doubleKeys.size(), 16u);
    // Named doubles follow the 25 face slots. Key 0, mix, is slot 25, and key 15,
    // automatic_placement_softness, is slot 40.
    for (size_t k = 0; k < doubleKeys.size(); ++k)
        EXPECT_EQ(d[25 + k], DoubleField(p, *field(doubleKeys[k]))) << doubleKeys[k];
    const auto i = PresetRecallIntegerValues(p);
    // A missing or extra key stops the test here, before the loop compares shifted slots.
    ASSERT_EQ(integerKeys.size(), kPresetRecallIntegerSlots);
    for (size_t s = 0; s < integerKeys.size(); ++s) {
        // The overlay slot has a fixed 0 and takes no value from the preset, which is why the
        // distinct numbers do not show up in it.
        if (integerKeys[s] == "mask_overlay") {
            EXPECT_EQ(i[s], 0);
        } else {
            EXPECT_EQ(i[s], IntField(p, *field(integerKeys[s]))) << integerKeys[s];
        }
    }
}

// The host already holds the values being recalled, yet the full write order must appear: a slot
// may not be skipped because its value matches.
TEST(PresetRecall, UnchangedValuesStillWriteEverySlotInOrder) {
    FakeHost host;
    const VelmoraPreset preset = DefaultVelmoraPreset("Same");
    host.LoadFrom(preset);
    host.integers[23] = 1;  // the mask overlay is on
    const PresetRecallOutcome outcome = host.Recall(preset, 999);
    EXPECT_FALSE(outcome.error);
    EXPECT_FALSE(outcome.rollbackIncomplete);
    EXPECT_EQ(outcome.changeGeneration, 77u);
    EXPECT_EQ(host.Writes(), ExpectedWriteOrder());
    EXPECT_EQ(host.log.front(), "begin:Recall Velmora Preset");
    // The block is closed before the budget goes out, and the notification comes last, when values
    // and settings are in place. The budget is the number given to Recall, passed on unchanged.
    const std::vector<std::string> tail(host.log.end() - 4, host.log.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"end", "budget:999", "reconcile", "notify"}));
    EXPECT_EQ(host.integers[23], 0);  // every recall turns the overlay off
}

// Covers the four ways a double can be written: a new key among others, an overwritten key, a
// first key through auto-keying, and a plain static value.
TEST(PresetRecall, KeyframeAwareWrites) {
    FakeHost host;
    VelmoraPreset preset = DefaultVelmoraPreset("Keys");
    preset.face.smile = 0.7;    // slot 3: keys elsewhere, none at the recall time
    preset.face.aaa = 40;       // slot 0: a key exactly at the recall time
    preset.face.rotateYaw = 4;  // slot 8: auto-keying, not animated
    preset.mix = 0.25;          // slot 25: static
    host.doubles[3].keys = {{10.0, 0.1}, {30.0, 0.3}};
    host.doubles[0].keys = {{kRecallTime, 5.0}, {40.0, 6.0}};
    host.doubles[8].autoKeying = true;
    // Differs from the recalled 4, so the check below can tell that auto-keying wrote a key and
    // left the static value alone.
    host.doubles[8].staticValue = -2.0;
    host.doubles[25].staticValue = 1.0;
    ASSERT_FALSE(host.Recall(preset).error);
    EXPECT_EQ(host.doubles[3].keys, (std::map<double, double>{{10.0, 0.1}, {kRecallTime, 0.7}, {30.0, 0.3}}));
    EXPECT_EQ(host.doubles[0].keys, (std::map<double, double>{{kRecallTime, 40.0}, {40.0, 6.0}}));
    EXPECT_EQ(host.doubles[8].keys, (std::map<double, double>{{kRecallTime, 4.0}}));
    EXPECT_EQ(host.doubles[8].staticValue, -2.0);
    EXPECT_TRUE(host.doubles[25].keys.empty());
    EXPECT_EQ(host.doubles[25].staticValue, 0.25);
}

// The write to i9 is number 51, after 25 + 4 + 1 + 4 + 1 + 1 + 14 others. It throws once, so its
// own restore succeeds. The rollback then makes 52 calls for 51 slots, because d8 needs two.
TEST(PresetRecall, FailedWriteRollsBackInExactReverse) {
    FakeHost host;
    const VelmoraPreset before = DefaultVelmoraPreset("Before");
    host.LoadFrom(before);
    host.doubles[3].keys = {{10.0, 0.1}};         // animated: rollback deletes the new key
    host.doubles[0].keys = {{kRecallTime, 5.0}};  // key at the recall time: old value goes back in
    host.doubles[8].autoKeying = true;            // auto-keyed: delete, then restore the static value
    host.doubles[8].staticValue = -2.0;
    host.failures["i9"] = 1;
    const PresetRecallOutcome outcome = host.Recall(DistinctPreset());
    // Has to stop the test when there is no error, since rethrow_exception must not be given a
    // null pointer.
    ASSERT_TRUE(outcome.error);
    try {
        std::rethrow_exception(outcome.error);
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "host refused i9");
    }
    EXPECT_FALSE(outcome.rollbackIncomplete);
    EXPECT_EQ(outcome.changeGeneration, 77u);

    // Writes up to and including i9, then the restores in reverse.
    std::vector<std::string> expected;
    const std::vector<std::string> order = ExpectedWriteOrder();
    const auto failed = std::find(order.begin(), order.end(), "i9.set");
    for (auto it = order.begin(); it <= failed; ++it) {
        std::string w = *it;
        // Slots 0, 3 and 8 are keyed or auto-keyed, so their write is a key write: d3.set becomes
        // d3.key.
        if (w == "d3.set" || w == "d0.set" || w == "d8.set") w.replace(w.size() - 3, 3, "key");
        expected.push_back(w);
    }
    // A reverse iterator refers to the element before its base, so starting from failed + 1 makes
    // i9.set the first restore. The slot whose write threw is restored like the others.
    for (auto it = std::make_reverse_iterator(failed + 1); it != order.rend(); ++it) {
        if (*it == "d3.set") {
            expected.push_back("d3.delete");
        } else if (*it == "d0.set") {
            expected.push_back("d0.key");
        } else if (*it == "d8.set") {
            // This slot had no key before, so the new key has to go and the old static value is
            // written back after it.
            expected.push_back("d8.delete");
            expected.push_back("d8.set");
        } else {
            expected.push_back(*it);
        }
    }
    EXPECT_EQ(host.Writes(), expected);
    const std::vector<std::string> tail(host.log.end() - 2, host.log.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"end", "notify"}));  // no budget, no reconcile

    // Every parameter is back where it was.
    FakeHost reference;
    // A second host loaded from the same preset supplies the expected values. Slots 0, 3 and 8
    // were set up differently above, so the loop skips them and they are checked one by one.
    reference.LoadFrom(before);
    for (size_t s = 0; s < kPresetRecallIntegerSlots; ++s) EXPECT_EQ(host.integers[s], reference.integers[s]) << s;
    for (size_t s = 0; s < kPresetRecallDoubleSlots; ++s) {
        if (s == 0 || s == 3 || s == 8) continue;
        EXPECT_EQ(host.doubles[s].staticValue, reference.doubles[s].staticValue) << s;
        EXPECT_TRUE(host.doubles[s].keys.empty()) << s;
    }
    EXPECT_EQ(host.doubles[3].keys, (std::map<double, double>{{10.0, 0.1}}));
    EXPECT_EQ(host.doubles[0].keys, (std::map<double, double>{{kRecallTime, 5.0}}));
    EXPECT_TRUE(host.doubles[8].keys.empty());
    EXPECT_EQ(host.doubles[8].staticValue, -2.0);
}

// Reaching i2 takes 28 writes: d0 to d24, then i0, i1 and i2. The same 28 slots are then restored,
// although the first restore throws.
TEST(PresetRecall, FailingRestoreIsReportedAndTheOthersStillRun) {
    FakeHost host;
    host.LoadFrom(DefaultVelmoraPreset("Before"));
    host.failures["i2"] = 2;  // the write and its restore both fail
    const PresetRecallOutcome outcome = host.Recall(DistinctPreset());
    ASSERT_TRUE(outcome.error);
    try {
        std::rethrow_exception(outcome.error);
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "host refused i2");
    }
    EXPECT_TRUE(outcome.rollbackIncomplete);
    const std::vector<std::string> writes = host.Writes();
    // i2 (failed), i1, i0 and then d24 .. d0 are restored.
    ASSERT_EQ(writes.size(), 28u + 3u + 25u);
    // The writes fill positions 0 to 27, so 28 is the first restore. It threw, and is listed
    // because attempts are logged before they fail.
    EXPECT_EQ(writes[28], "i2.set");
    EXPECT_EQ(writes[29], "i1.set");
    EXPECT_EQ(writes.back(), "d0.set");
    // Slot d0 had been set to 0.01 before i2 failed. Reading 0 again shows that the rollback went
    // on past the failed restore to its last slot.
    EXPECT_EQ(host.doubles[0].staticValue, 0.0);
    EXPECT_EQ(host.integers[1], 0);
}

// Even the earliest failing write is followed by a restore of its slot, hence d0 twice, and by the
// notification that supplies the generation.
TEST(PresetRecall, FirstWriteFailingStillNotifies) {
    FakeHost host;
    host.failures["d0"] = 1;
    const PresetRecallOutcome outcome = host.Recall(DistinctPreset());
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(host.Writes(), (std::vector<std::string>{"d0.set", "d0.set"}));
    EXPECT_EQ(outcome.changeGeneration, 77u);
}

// An exception while closing the block must neither turn a good recall into an error nor mark a
// finished rollback as incomplete.
TEST(PresetRecall, EndEditBlockFailureIsIgnored) {
    FakeHost host;
    PresetRecallCallbacks callbacks = host.Callbacks();
    callbacks.endEditBlock = [] { throw std::runtime_error("end failed"); };
    const PresetRecallOutcome ok = ApplyPresetRecallTransaction(DistinctPreset(), kRecallTime, 5, host.DoubleAdapters(),
                                                                host.IntegerAdapters(), callbacks);
    EXPECT_FALSE(ok.error);
    EXPECT_EQ(ok.changeGeneration, 77u);
    // Now a write and the closing of the block both fail. The outcome has an error, but the
    // restores succeeded, so the rollback counts as complete.
    host.failures["i30"] = 1;
    const PresetRecallOutcome failed = ApplyPresetRecallTransaction(
        DefaultVelmoraPreset("x"), kRecallTime, 5, host.DoubleAdapters(), host.IntegerAdapters(), callbacks);
    EXPECT_TRUE(failed.error);
    EXPECT_FALSE(failed.rollbackIncomplete);
}

// An incomplete record is an error of the caller and is thrown as invalid_argument, unlike a
// refused write, which is returned in the outcome.
TEST(PresetRecall, IncompleteRecordsAreRefusedBeforeAnyHostCall) {
    FakeHost host;
    // Takes the records by value and clears the log, so the cases do not affect each other. Each
    // case leaves one member empty, and the message tells which record was refused.
    auto expectRefused = [&](auto doubles, auto integers, PresetRecallCallbacks callbacks, const char* message) {
        host.log.clear();
        try {
            ApplyPresetRecallTransaction(DistinctPreset(), kRecallTime, 0, doubles, integers, callbacks);
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), message);
        }
        EXPECT_TRUE(host.log.empty());
    };
    auto doubles = host.DoubleAdapters();
    // Slot 40 is the last double and slot 35 below the last integer, so a check that stopped early
    // would let them through.
    doubles[40].deleteKeyAtTime = nullptr;
    expectRefused(doubles, host.IntegerAdapters(), host.Callbacks(), "Preset recall double adapter is incomplete");
    auto integers = host.IntegerAdapters();
    integers[35].getValue = nullptr;
    expectRefused(host.DoubleAdapters(), integers, host.Callbacks(), "Preset recall integer adapter is incomplete");
    PresetRecallCallbacks callbacks = host.Callbacks();
    callbacks.notifyParameterChange = nullptr;
    expectRefused(host.DoubleAdapters(), host.IntegerAdapters(), callbacks, "Preset recall callbacks are incomplete");
}

// These exceptions leave the transaction directly. No slot has been written at that point, so
// there is nothing to roll back and no outcome to report.
TEST(PresetRecall, SnapshotAndBeginFailuresPropagateWithNothingWritten) {
    FakeHost host;
    auto doubles = host.DoubleAdapters();
    // A single read fails in the middle of the doubles. The log has no begin entry afterwards, so
    // the snapshot is taken before the block is opened.
    doubles[17].valueAtTime = [](double) -> double { throw std::runtime_error("snapshot"); };
    EXPECT_THROW(ApplyPresetRecallTransaction(DistinctPreset(), kRecallTime, 0, doubles, host.IntegerAdapters(),
                                              host.Callbacks()),
                 std::runtime_error);
    EXPECT_TRUE(host.log.empty());

    PresetRecallCallbacks callbacks = host.Callbacks();
    callbacks.beginEditBlock = [](std::string_view) { throw std::runtime_error("begin"); };
    EXPECT_THROW(ApplyPresetRecallTransaction(DistinctPreset(), kRecallTime, 0, host.DoubleAdapters(),
                                              host.IntegerAdapters(), callbacks),
                 std::runtime_error);
    EXPECT_TRUE(host.log.empty());  // no write, no end of a block that never opened
}

}  // namespace
}  // namespace velmora
