/*
 * Checks how a transport timeline is configured from JSON and how it turns host time into
 * position, tempo, meter and block length. The helpers build a request and apply it to a fresh
 * timeline; the tests then query that timeline by host clock in milliseconds (at, blockFrames) or
 * by project time in seconds (atSeconds). Tests with a table name the running row through
 * SCOPED_TRACE, so a failure points at its case.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "engine/transport_timeline.h"
#include "support/timeline_json.h"

namespace vell {
namespace {

using nlohmann::json;

// Nothing here derives quarterNotes from seconds and bpm, so the caller picks a matching pair or a
// deliberate jump. At 120 bpm two quarter notes pass per second, which puts a point at 2 s on
// quarter note 4.
json point(double seconds, double quarterNotes, double bpm = 120, int numerator = 4,
           int denominator = 4) {
    return {{"seconds", seconds},
            {"quarterNotes", quarterNotes},
            {"bpm", bpm},
            {"numerator", numerator},
            {"denominator", denominator}};
}

// A one-point list must be written json::array({...}): braces around a
// single json copy it under some compilers instead of making an array.
json transport(json points, bool playing = true, double seconds = 0) {
    // Rate and cycle are left out because a request is valid without them; tests that need them
    // add the keys to the result.
    return {{"playing", playing}, {"seconds", seconds}, {"timeline", std::move(points)}};
}

// At host time `anchorMs` the transport stands at the request's `seconds`. A refused request is
// reported with EXPECT, since ASSERT cannot be used in a function that returns a value; the test
// then goes on with whatever the timeline holds.
TransportTimeline configured(const json& request, double anchorMs = 0, bool allowPreroll = false) {
    TransportTimeline timeline;
    std::string error;
    EXPECT_TRUE(test::configureTimeline(timeline, request, anchorMs, error, allowPreroll)) << error;
    return timeline;
}

// Compares with exact equality, because a refused request must leave each field bit for bit as it
// was. The size check is an ASSERT so that the loop never indexes past the end of `b`; it leaves
// this helper only, not the calling test.
void expectSameTimeline(const TransportTimeline& a, const TransportTimeline& b) {
    ASSERT_EQ(a.segments.size(), b.segments.size());
    for (std::size_t i = 0; i < a.segments.size(); ++i) {
        EXPECT_EQ(a.segments[i].seconds, b.segments[i].seconds);
        EXPECT_EQ(a.segments[i].quarterNotes, b.segments[i].quarterNotes);
        EXPECT_EQ(a.segments[i].bpm, b.segments[i].bpm);
        EXPECT_EQ(a.segments[i].meterOrigin, b.segments[i].meterOrigin);
        EXPECT_EQ(a.segments[i].numerator, b.segments[i].numerator);
        EXPECT_EQ(a.segments[i].denominator, b.segments[i].denominator);
    }
    EXPECT_EQ(a.anchorSeconds, b.anchorSeconds);
    EXPECT_EQ(a.rate, b.rate);
    EXPECT_EQ(a.anchorMs, b.anchorMs);
    EXPECT_EQ(a.playing, b.playing);
    EXPECT_EQ(a.cycleEnabled, b.cycleEnabled);
    EXPECT_EQ(a.cycleStart, b.cycleStart);
    EXPECT_EQ(a.cycleEnd, b.cycleEnd);
}

// One row of the configuration table: a change to a valid request and the outcome it must have.
struct ConfigureCase {
    const char* name;
    std::function<void(json&)> edit;  // applied to a valid two-point transport
    // Lets `seconds` lie below zero, down to and including -1.
    bool allowPreroll;
    const char* message;  // empty: accepted
};

// Each row runs against a timeline that already holds another configuration. An accepted request
// must replace it and leave `error` alone; a refused one must set the expected message and change
// nothing else.
TEST(TransportTimeline, ConfigureChecksEveryRuleInOrderAndFailsWithoutChanges) {
    // JSON text has no infinity, but a json value built in memory can hold one.
    constexpr double inf = std::numeric_limits<double>::infinity();
    // Returns an edit that overwrites one key of one point. The inner lambda captures by copy
    // because it is run long after this call's arguments are gone.
    const auto pointKey = [](std::size_t index, const char* key, json value) {
        return [=](json& t) { t["timeline"][index][key] = value; };
    };
    // A message covers a group of rules, so a row proves which group refused the request, not
    // which rule within it.
    const char* needsBasics = "transport requires playing and seconds";
    const char* range = "transport position/rate out of range";
    const char* noTimeline = "transport timeline is required";
    const char* invalidPoint = "invalid timeline point";
    const char* zero = "timeline must start at zero";
    const char* cycle = "invalid cycle";
    // Limits are tested in pairs, the last accepted value and one just past it: rate 4 and 4.0001,
    // numerator 64 and 65. Rows with two faults fix the order of the checks by the message that
    // wins. Seconds must rise from point to point, and a first point at -1 already fails that
    // rule, while -0.5 passes it and is refused for not starting at zero. The numerator 4294967300
    // is 2^32 + 4, which would pass as 4 if cut to 32 bits before the range check.
    const std::vector<ConfigureCase> cases = {
        {"valid", [](json&) {}, false, ""},
        {"not an object", [](json& t) { t = json::array({t}); }, false, needsBasics},
        {"seconds missing", [](json& t) { t.erase("seconds"); }, false, needsBasics},
        {"seconds a string", [](json& t) { t["seconds"] = "0"; }, false, needsBasics},
        {"playing missing", [](json& t) { t.erase("playing"); }, false, needsBasics},
        {"playing a number", [](json& t) { t["playing"] = 1; }, false, needsBasics},
        {"seconds -1 with pre-roll", [](json& t) { t["seconds"] = -1; }, true, ""},
        {"seconds -1 without pre-roll", [](json& t) { t["seconds"] = -1; }, false, range},
        {"seconds -1.0001 with pre-roll", [](json& t) { t["seconds"] = -1.0001; }, true, range},
        {"seconds -0.0001 without pre-roll", [](json& t) { t["seconds"] = -0.0001; }, false, range},
        {"seconds infinite", [=](json& t) { t["seconds"] = inf; }, true, range},
        {"rate 4", [](json& t) { t["rate"] = 4; }, false, ""},
        {"rate 4.0001", [](json& t) { t["rate"] = 4.0001; }, false, range},
        {"rate 0", [](json& t) { t["rate"] = 0; }, false, range},
        {"rate negative", [](json& t) { t["rate"] = -1; }, false, range},
        {"rate infinite", [=](json& t) { t["rate"] = inf; }, false, range},
        {"rate null", [](json& t) { t["rate"] = nullptr; }, false, range},
        {"rate a string", [](json& t) { t["rate"] = "1"; }, false, range},
        {"rate checked before timeline", [](json& t) { t["rate"] = 5; t.erase("timeline"); }, false, range},
        {"timeline missing", [](json& t) { t.erase("timeline"); }, false, noTimeline},
        {"timeline an object", [](json& t) { t["timeline"] = json::object(); }, false, noTimeline},
        {"timeline empty", [](json& t) { t["timeline"] = json::array(); }, false, noTimeline},
        {"point not an object", [](json& t) { t["timeline"][1] = 3; }, false, invalidPoint},
        {"point key missing", [](json& t) { t["timeline"][1].erase("bpm"); }, false, invalidPoint},
        {"bpm a string", pointKey(1, "bpm", "120"), false, invalidPoint},
        {"numerator null", pointKey(1, "numerator", nullptr), false, invalidPoint},
        {"bpm 4", pointKey(1, "bpm", 4), false, ""},
        {"bpm 1000", pointKey(1, "bpm", 1000), false, ""},
        {"bpm 3.99", pointKey(1, "bpm", 3.99), false, invalidPoint},
        {"bpm 1000.01", pointKey(1, "bpm", 1000.01), false, invalidPoint},
        {"numerator 0", pointKey(1, "numerator", 0), false, invalidPoint},
        {"numerator 64", pointKey(1, "numerator", 64), false, ""},
        {"numerator 65", pointKey(1, "numerator", 65), false, invalidPoint},
        {"numerator 2^32 + 4 does not wrap", pointKey(1, "numerator", 4294967300LL), false, invalidPoint},
        {"denominator 1", pointKey(1, "denominator", 1), false, ""},
        {"denominator 64", pointKey(1, "denominator", 64), false, ""},
        {"denominator 12", pointKey(1, "denominator", 12), false, invalidPoint},
        {"denominator 128", pointKey(1, "denominator", 128), false, invalidPoint},
        {"denominator 0", pointKey(1, "denominator", 0), false, invalidPoint},
        {"seconds equal to the previous", pointKey(1, "seconds", 0), false, invalidPoint},
        {"seconds infinite", pointKey(1, "seconds", inf), false, invalidPoint},
        {"quarter notes negative", pointKey(1, "quarterNotes", -0.5), false, invalidPoint},
        {"first point at 0.5 s", pointKey(0, "seconds", 0.5), false, zero},
        {"first point at -0.5 s", pointKey(0, "seconds", -0.5), false, zero},
        {"first point at -1 s", pointKey(0, "seconds", -1), false, invalidPoint},
        {"first point at quarter note 1", pointKey(0, "quarterNotes", 1), false, zero},
        {"point checked before zero start",
         [](json& t) { t["timeline"][0]["seconds"] = 0.5; t["timeline"][1]["bpm"] = 0; }, false,
         invalidPoint},
        {"cycle valid", [](json& t) { t["cycle"] = {{"start", 0}, {"end", 8}}; }, false, ""},
        {"cycle not an object", [](json& t) { t["cycle"] = json::array({0, 8}); }, false, cycle},
        {"cycle end equal to start", [](json& t) { t["cycle"] = {{"start", 4}, {"end", 4}}; }, false, cycle},
        {"cycle start negative", [](json& t) { t["cycle"] = {{"start", -0.1}, {"end", 4}}; }, false, cycle},
        {"cycle end missing", [](json& t) { t["cycle"] = {{"start", 0}}; }, false, cycle},
        {"cycle start a string", [](json& t) { t["cycle"] = {{"start", "0"}, {"end", 4}}; }, false, cycle},
        {"cycle null", [](json& t) { t["cycle"] = nullptr; }, false, cycle},
        {"cycle end infinite", [=](json& t) { t["cycle"] = {{"start", 0}, {"end", inf}}; }, false, cycle},
    };

    // A configuration different from every case's, so that any partial commit shows.
    const json previous = {{"playing", false}, {"seconds", 7}, {"rate", 0.5},
                           {"timeline", {point(0, 0, 90, 7, 8)}}, {"cycle", {{"start", 1}, {"end", 2}}}};
    for (const ConfigureCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each row, since the edit changes the request in place.
        json request = transport({point(0, 0), point(2, 4, 60, 3, 4)});
        c.edit(request);
        // Anchored at 5 while the call under test passes 1000, so the anchor also shows whether
        // anything was committed.
        TransportTimeline timeline = configured(previous, 5);
        const TransportTimeline before = timeline;
        // A marker that differs from each message: it must survive success and be overwritten on
        // failure.
        std::string error = "untouched";
        const bool ok = test::configureTimeline(timeline, request, 1000, error, c.allowPreroll);
        if (*c.message == '\0') {
            EXPECT_TRUE(ok) << error;
            EXPECT_EQ(error, "untouched");
            EXPECT_EQ(timeline.anchorMs, 1000);
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(error, c.message);
            expectSameTimeline(timeline, before);
        }
    }
}

// The points lie 0.01 s and 0.02 quarter notes apart, which is 120 bpm throughout. The time
// 500.005 s falls halfway between points 50000 and 50001: quarter note 1000 plus 0.005 s at 2 per
// second gives 1000.01. The tolerance absorbs the rounding in the products that built the points.
TEST(TransportTimeline, AcceptsUpTo100000PointsAndFindsSegmentsAmongThem) {
    json points = json::array();
    for (int i = 0; i < 100000; ++i) points.push_back(point(i * 0.01, i * 0.02));
    TransportTimeline timeline = configured(transport(points));
    EXPECT_EQ(timeline.segments.size(), 100000u);
    const TransportState state = timeline.atSeconds(500.005, 0);
    EXPECT_NEAR(state.quarterNotes, 1000.01, 1e-9);

    // One point past the limit and otherwise valid, as it lies after the last one at 999.99 s. Too
    // many points give the same message as a missing or empty timeline.
    points.push_back(point(1000, 2000));
    std::string error;
    EXPECT_FALSE(test::configureTimeline(timeline, transport(points), 0, error, false));
    EXPECT_EQ(error, "transport timeline is required");
}

// The values differ from the defaults wherever a default is known from the tests here, so a field
// that was not copied would show.
TEST(TransportTimeline, ConfigureCommitsEveryField) {
    json request = transport({point(0, 0), point(2, 4.5, 90, 4, 8)}, true, 1.25);
    // A fractional numerator is accepted rather than refused as an invalid point.
    request["timeline"][1]["numerator"] = 4.7;
    request["rate"] = 2;
    request["cycle"] = {{"start", 4}, {"end", 12}};
    // Keys that the timeline does not know must not cause a refusal.
    request["unknown"] = "ignored";
    const TransportTimeline timeline = configured(request, 333);
    EXPECT_TRUE(timeline.playing);
    EXPECT_EQ(timeline.anchorSeconds, 1.25);
    EXPECT_EQ(timeline.anchorMs, 333);
    EXPECT_EQ(timeline.rate, 2);
    EXPECT_TRUE(timeline.cycleEnabled);
    EXPECT_EQ(timeline.cycleStart, 4);
    EXPECT_EQ(timeline.cycleEnd, 12);
    // An ASSERT, because the lines below index the second segment.
    ASSERT_EQ(timeline.segments.size(), 2u);
    EXPECT_EQ(timeline.segments[1].bpm, 90);
    EXPECT_EQ(timeline.segments[1].numerator, 4) << "a fraction truncates toward zero";
    EXPECT_EQ(timeline.segments[1].denominator, 8);

    // Without a cycle key the cycle is off and both of its bounds are zero.
    const TransportTimeline noCycle = configured(transport(json::array({point(0, 0)})));
    EXPECT_FALSE(noCycle.cycleEnabled);
    EXPECT_EQ(noCycle.cycleStart, 0);
    EXPECT_EQ(noCycle.cycleEnd, 0);
}

// A stopped transport ignores the host clock, so times before, at and after the anchor give the
// same state. Only the sample time passed in comes through.
TEST(TransportTimeline, DefaultIsAStoppedTransportAtZeroIn44At120) {
    const TransportTimeline timeline;
    for (const double nowMs : {0.0, 12345.0, -5.0}) {
        const TransportState state = timeline.at(nowMs, 42);
        EXPECT_FALSE(state.playing);
        EXPECT_FALSE(state.cycleActive);
        EXPECT_EQ(state.seconds, 0);
        EXPECT_EQ(state.quarterNotes, 0);
        EXPECT_EQ(state.barStart, 0);
        EXPECT_EQ(state.tempo, 120);
        EXPECT_EQ(state.rate, 1);
        EXPECT_EQ(state.numerator, 4);
        EXPECT_EQ(state.denominator, 4);
        EXPECT_EQ(state.sampleTime, 42);
    }
    // While stopped, no boundary comes nearer, so the block keeps its full length.
    EXPECT_EQ(timeline.blockFrames(1000, 48000, 512, 0), 512);
}

// A time to look up and the state expected there. Bar starts are given in quarter notes; the
// denominator is 4 throughout and has no column.
struct PositionCase {
    const char* name;
    double seconds;
    double quarterNotes;
    double barStart;
    int numerator;
};

TEST(TransportTimeline, PositionsFollowTempoAndBarGrids) {
    // 4/4 from 0; 3/4 from 2 s (quarter note 4); a tempo-only change at 4 s
    // keeps the 3/4 grid that starts at quarter note 4; 4/4 again from
    // quarter note 11 (not on that grid) restarts the grid there.
    const TransportTimeline timeline = configured(transport(
        {point(0, 0), point(2, 4, 120, 3, 4), point(4, 8, 60, 3, 4), point(10, 11, 120, 4, 4)}));
    // A position is the segment's quarter note plus the time since its start at its own tempo: 5 s
    // is 1 s into the 60 bpm segment, so 8 + 1 = 9. The bar is the last grid line at or below it,
    // counted from where the meter began: 4, 7, 10, so 7. Before zero the count rounds down too,
    // which puts quarter note -1 in the bar from -4.
    const std::vector<PositionCase> cases = {
        {"first segment", 1.5, 3, 0, 4},
        {"after the meter change", 3, 6, 4, 3},
        {"tempo change keeps the grid", 5, 9, 7, 3},
        {"tempo-only segment start", 4, 8, 7, 3},
        {"grid restarts at a meter change", 10.75, 12.5, 11, 4},
        {"before zero extends the first tempo", -0.5, -1, -4, 4},
    };
    for (const PositionCase& c : cases) {
        SCOPED_TRACE(c.name);
        const TransportState state = timeline.atSeconds(c.seconds, 7);
        // Exact, because a time that is not snapped onto a boundary must come back unchanged.
        EXPECT_EQ(state.seconds, c.seconds);
        EXPECT_DOUBLE_EQ(state.quarterNotes, c.quarterNotes);
        EXPECT_DOUBLE_EQ(state.barStart, c.barStart);
        EXPECT_EQ(state.numerator, c.numerator);
        EXPECT_EQ(state.sampleTime, 7);
    }
}

// A snapped time takes on everything from the segment it lands on: the exact boundary time, its
// quarter note, meter and tempo.
TEST(TransportTimeline, TimesWithinPicosecondOfABoundarySnapOntoIt) {
    const TransportTimeline timeline = configured(transport({point(0, 0), point(2, 4, 60, 3, 4)}));
    const TransportState snapped = timeline.atSeconds(2 - 5e-13, 0);
    EXPECT_EQ(snapped.seconds, 2);
    EXPECT_EQ(snapped.quarterNotes, 4);
    EXPECT_EQ(snapped.numerator, 3);
    EXPECT_EQ(snapped.tempo, 60);

    // A nanosecond is a thousand times the tolerance, so this time stays as it is and in the
    // earlier segment.
    const TransportState before = timeline.atSeconds(2 - 1e-9, 0);
    EXPECT_EQ(before.seconds, 2 - 1e-9);
    EXPECT_EQ(before.numerator, 4);
    EXPECT_EQ(before.tempo, 120);

    // Zero is a boundary as well: a hair before it must not read as a negative time.
    EXPECT_EQ(timeline.atSeconds(-5e-13, 0).seconds, 0);
}

TEST(TransportTimeline, FarFromZeroTheLastTimeBeforeABoundaryStillAgreesWithItsSegment) {
    // At 10003 s one step of a double is 1.8e-12 s, so t + 1e-12 rounds up
    // onto the boundary although t lies more than 1e-12 before it. The
    // position must then belong to the segment it was computed with: a bar
    // grid a hair short of its origin would report the previous bar.
    const TransportTimeline timeline =
        configured(transport({point(0, 0), point(10003, 20006, 150, 3, 4)}));
    // The largest double below the boundary, so no time can come closer without reaching it.
    const double justBefore = std::nextafter(10003.0, 0.0);
    const TransportState state = timeline.atSeconds(justBefore, 0);
    // Time, tempo and bar have to switch together. In the 3/4 grid from 20006, a position a hair
    // short would round down to the bar at 20003.
    EXPECT_EQ(state.tempo, 150);
    EXPECT_EQ(state.seconds, 10003);
    EXPECT_EQ(state.quarterNotes, 20006);
    EXPECT_EQ(state.barStart, 20006) << "not the bar before the new meter's first";
}

// At 1500 ms, half a second after the anchor, rate 2 has moved the transport by 1 s, from 1 s to 2
// s, which is quarter note 4 at 120 bpm. The reported tempo is scaled by the rate, 120 * 2 = 240,
// while the cycle bounds are not.
TEST(TransportTimeline, HostTimeAdvancesWithRateOnlyWhilePlaying) {
    json request = transport(json::array({point(0, 0)}), true, 1);
    request["rate"] = 2;
    request["cycle"] = {{"start", 2}, {"end", 6}};
    TransportTimeline timeline = configured(request, 1000);
    TransportState state = timeline.at(1500, 9);
    EXPECT_DOUBLE_EQ(state.seconds, 2);
    EXPECT_DOUBLE_EQ(state.quarterNotes, 4);
    EXPECT_EQ(state.tempo, 240);
    EXPECT_EQ(state.rate, 2);
    EXPECT_TRUE(state.playing);
    EXPECT_TRUE(state.cycleActive);
    EXPECT_EQ(state.cycleStart, 2);
    EXPECT_EQ(state.cycleEnd, 6);
    EXPECT_EQ(timeline.at(400, 0).seconds, 1) << "a clock reading before the anchor";
    // A clock reading that is not a number must hold the transport at its anchor position instead
    // of spreading into the state.
    EXPECT_EQ(timeline.at(std::nan(""), 0).seconds, 1);

    // The same request when stopped: neither the clock nor rate 2 moves it away from 1 s.
    request["playing"] = false;
    timeline = configured(request, 1000);
    for (const double nowMs : {0.0, 1000.0, 99999.0}) EXPECT_EQ(timeline.at(nowMs, 0).seconds, 1);
    EXPECT_EQ(timeline.blockFrames(5000, 48000, 777, 0), 777);

    // Pre-roll as the session sees it.
    timeline = configured(transport(json::array({point(0, 0)}), true, -0.5), 0, true);
    // Half a second before zero at 120 bpm is one quarter note, inside the 4/4 bar that leads up
    // to zero.
    state = timeline.at(0, 0);
    EXPECT_EQ(state.quarterNotes, -1);
    EXPECT_EQ(state.barStart, -4);
}

// Where the transport stands before a boundary, and how many frames the next block may then have.
struct BlockCase {
    const char* name;
    double boundaryFramesAhead;  // of the segment at 1 s, seen by the transport
    // Project seconds that pass per second of real time.
    double rate;
    double leadFrames;  // the consumer's lag, in real-time frames
    int maxFrames;
    int expected;
};

// A block may not run across a segment start, and its length counts real-time frames. At rate 2,
// 100 project frames pass in 50 real ones. A consumer lagging by 50 real frames at rate 2 is 100
// project frames behind, so it too has 50 left. At 0.2 frames the boundary at 1 s rounds to zero
// and is passed over, leaving the one at 2 s, 48000.2 frames away; the large maximum lets that
// show.
TEST(TransportTimeline, BlockFramesStopsAtTheNextSegment) {
    constexpr double rate48k = 48000;
    const std::vector<BlockCase> cases = {
        {"boundary 100 frames ahead", 100, 1, 0, 512, 100},
        {"boundary beyond the block", 600, 1, 0, 512, 512},
        {"0.6 frames ahead rounds to 1", 0.6, 1, 0, 512, 1},
        {"0.2 frames ahead counts as reached", 0.2, 1, 0, 100000, 48000},
        {"rate 2 halves the frames", 100, 2, 0, 512, 50},
        {"a lagging consumer has not reached it yet", 0, 1, 100, 512, 100},
        {"lead counts in project time at rate 2", 0, 2, 50, 512, 50},
    };
    for (const BlockCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Segments at 1 s and 2 s; the transport stands boundaryFramesAhead
        // (in project time at the given rate) before 1 s at host time 0.
        json request = transport({point(0, 0), point(1, 2, 90), point(2, 3.5, 60)}, true,
                                 1 - c.boundaryFramesAhead / rate48k);
        request["rate"] = c.rate;
        const TransportTimeline timeline = configured(request);
        // The host time equals the anchor, so the transport has not moved from its configured
        // position. The lag is passed in seconds, hence the division.
        EXPECT_EQ(timeline.blockFrames(0, rate48k, c.maxFrames, c.leadFrames / rate48k), c.expected);
    }

    const TransportTimeline last = configured(transport({point(0, 0), point(1, 2)}, true, 1.5));
    EXPECT_EQ(last.blockFrames(0, rate48k, 512, 0), 512) << "no segment ahead";

    // A boundary hours away is more frames than an int holds.
    const TransportTimeline far = configured(transport({point(0, 0), point(1e7, 2e7)}));
    // 1e7 s at 192000 frames per second is 1.92e12 frames, far above the 2^31 - 1 of a 32-bit int,
    // and the result must still be the block maximum.
    EXPECT_EQ(far.blockFrames(0, 192000, 2048, 0), 2048);
}

}  // namespace
}  // namespace vell
