#!/usr/bin/env python3
"""Writes the seed inputs of every fuzz target into fuzz/corpus/<target>/.

The seeds are the cases the unit tests care about, so that fuzzing starts
from the interesting shapes instead of rediscovering them. Files are named
after their content's purpose; inputs the fuzzer found are kept beside them
under their own names and are not touched here.
"""
import base64
import json
import math
import os
import struct

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def write(target, name, data):
    folder = os.path.join(ROOT, target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("utf-8", "surrogateescape")
    with open(os.path.join(folder, "seed-" + name), "wb") as f:
        f.write(data)


def base64_seeds():
    for name, text in {
        "abc": "YWJj", "ab": "YWI=", "a": "YQ==", "spaces-crlf": "YW Jj\r\n",
        "padding-inside": "YQ==YQ==", "tab": "YQ\t==", "one-char": "Q", "two-chars": "QQ",
        "high-byte": "YW\xc3\xa9Jj", "all-sextets": "".join(
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[i % 64]
            for i in range(130)),
    }.items():
        write("base64", name, text)


def midi_seeds():
    lists = {
        "note-on": [144, 60, 100], "program": [192, 5], "program-3": [192, 5, 0],
        "note-short": [144, 60], "sysex": [240, 1, 2], "data-high": [144, 128, 0],
        "empty": [], "four": [144, 60, 100, 1], "negative": [-1, 2, 3],
        "pitch-bend": [239, 127, 127], "pressure": [223, 0],
    }
    for name, value in lists.items():
        write("midi_bytes", name, json.dumps(value))
    write("midi_bytes", "float", "[144.0,60,100]")
    write("midi_bytes", "huge-unsigned", "[18446744073709551615,1,1]")
    write("midi_bytes", "nested", json.dumps({"bytes": [[144, 1, 2], [200, 3]], "x": [176, 7, 127]}))
    write("midi_bytes", "raw-note-on", bytes([0x90, 0x3C, 0x64]))
    write("midi_bytes", "raw-program", bytes([0xC1, 0x05]))


def request_seeds():
    write("request_reader", "ids", "\n".join([
        '{"id":7,"op":"hello"}', '{"op":"x"}', '{"id":"7"}', '{"id":7.5}', "",
        "   ", "[1,2]", '{"id":18446744073709551615}', '{"id":-9223372036854775808}',
        '{"id":9223372036854775807}\r', "nul", '{"id":1,"id":2}', '{"id":3} trailing',
    ]) + '\n{"id":4}')
    write("request_reader", "bad-utf8", b'{"id":1,"s":"\xff\xfe"}\n{"id":2,"s":"\xc3\xa9"}\n')
    write("request_reader", "nested", "{\"id\":5,\"a\":" + "[" * 200 + "]" * 200 + "}\n")
    write("request_reader", "numbers", '{"id":1e400,"x":-0.0,"y":1E-400,"z":123456789012345678901234567890}\n')
    write("request_reader", "comments", '{"id":1} // no\n/* c */ {"id":2}\n')


def point(seconds, qn, bpm=120, num=4, den=4):
    return {"seconds": seconds, "quarterNotes": qn, "bpm": bpm, "numerator": num, "denominator": den}


def transport_seeds():
    base = {"playing": True, "seconds": 0, "timeline": [point(0, 0)]}
    cases = {
        "one-point": base,
        "meter-change": {"playing": True, "seconds": 1.5,
                         "timeline": [point(0, 0), point(2, 4, 120, 3, 4), point(4, 8, 120, 3, 4)]},
        "tempo-changes": {"playing": True, "seconds": 0, "rate": 2,
                          "timeline": [point(0, 0, 60), point(1, 1, 240, 7, 8), point(1.25, 2, 4, 1, 64),
                                       point(1.0000001, 2.1, 1000, 64, 1)]},
        "preroll": {"playing": True, "seconds": -0.5, "timeline": [point(0, 0)]},
        "stopped": {"playing": False, "seconds": 3, "timeline": [point(0, 0)]},
        "cycle": dict(base, cycle={"start": 4, "end": 8}),
        "cycle-empty": dict(base, cycle={"start": 4, "end": 4}),
        "rate-4": dict(base, rate=4), "rate-over": dict(base, rate=4.0001),
        "denominator-12": dict(base, timeline=[point(0, 0, 120, 4, 12)]),
        "numerator-0": dict(base, timeline=[point(0, 0, 120, 0, 4)]),
        "not-at-zero": dict(base, timeline=[point(0.5, 0)]),
        "types": {"playing": 1, "seconds": "0", "rate": None, "timeline": {"0": 1}},
        "fraction-meter": dict(base, timeline=[point(0, 0, 120, 4.7, 4.2)]),
        "close-boundaries": dict(base, timeline=[point(0, 0), point(1e-13, 0, 130), point(2e-12, 0, 140),
                                                 point(1.0, 2, 150)]),
        "far-boundary": dict(base, timeline=[point(0, 0), point(1e15, 1e16), point(1e300, 1e301)]),
    }
    for name, value in cases.items():
        write("transport_timeline", name, json.dumps(value))
    write("transport_timeline", "bare-list", json.dumps([point(0, 0), point(0.001, 0.002, 999)]))


def chunk(cid, body, declared=None):
    size = len(body) if declared is None else declared
    return cid + struct.pack("<I", size) + body + (b"\0" if len(body) % 2 else b"")


def fmt(tag, channels, rate, bits):
    align = channels * bits // 8
    return chunk(b"fmt ", struct.pack("<HHIIHH", tag, channels, rate, rate * align, align, bits))


SUBFORMAT_SUFFIX = bytes([0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71])


def fmt_extensible(sub_format, channels, rate, bits, suffix=SUBFORMAT_SUFFIX):
    align = channels * bits // 8
    return chunk(b"fmt ", struct.pack("<HHIIHHHHIH", 0xFFFE, channels, rate, rate * align, align, bits,
                                      22, bits, 3 if channels == 2 else 4, sub_format) + suffix)


def riff(*chunks):
    body = b"WAVE" + b"".join(chunks)
    return b"RIFF" + struct.pack("<I", len(body)) + body


def pcm16(values):
    return b"".join(struct.pack("<h", v) for v in values)


def f32(values):
    return b"".join(struct.pack("<f", v) for v in values)


def wav_seeds():
    write("offline_audio_source", "empty-data", riff(fmt(1, 1, 48000, 16), chunk(b"data", b"")))
    write("offline_audio_source", "mono16", riff(fmt(1, 1, 48000, 16), chunk(b"data", pcm16([1000, -2000, 3000]))))
    write("offline_audio_source", "data-first", riff(chunk(b"data", pcm16([-32768, 32767])), fmt(1, 1, 8000, 16)))
    write("offline_audio_source", "odd-chunk", riff(chunk(b"LIST", b"abc"), fmt(1, 2, 192000, 16),
                                                    chunk(b"data", pcm16([1, 2, 3, 4]))))
    write("offline_audio_source", "truncated-tail", riff(fmt(1, 1, 48000, 16), chunk(b"data", pcm16([5, 6])),
                                                         chunk(b"junk", b"xy", declared=100)))
    write("offline_audio_source", "short-tail", riff(fmt(1, 1, 48000, 16), chunk(b"data", pcm16([5, 6]))) + b"abc")
    big = 3.4028234663852886e38
    write("offline_audio_source", "float-stereo-extremes", riff(fmt(3, 2, 44100, 32), chunk(b"data", f32(
        [0.5, -0.5, math.nan, math.inf, -math.inf, 1e-40, big, -big, -big, big, 0.25, 0.75]))))
    write("offline_audio_source", "pcm24", riff(fmt(1, 1, 48000, 24), chunk(b"data", bytes([0, 0, 0x80, 0xFF, 0xFF, 0x7F]))))
    write("offline_audio_source", "pcm8-stereo", riff(fmt(1, 2, 22050, 8), chunk(b"data", bytes([0, 128, 255, 1]))))
    write("offline_audio_source", "pcm32", riff(fmt(1, 1, 48000, 32), chunk(b"data", struct.pack("<ii", -2**31, 2**31 - 1))))
    write("offline_audio_source", "float64-extremes", riff(fmt(3, 1, 48000, 64), chunk(b"data", struct.pack(
        "<6d", 0.5, math.nan, math.inf, -1e300, 1e-320, -0.25))))
    write("offline_audio_source", "extensible-pcm24", riff(fmt_extensible(1, 2, 48000, 24), chunk(b"data", b"\x01" * 12)))
    write("offline_audio_source", "extensible-float64", riff(fmt_extensible(3, 1, 48000, 64), chunk(b"data", struct.pack(
        "<2d", 0.125, -0.5))))
    write("offline_audio_source", "extensible-foreign-guid", riff(fmt_extensible(1, 1, 48000, 16, b"\x11" * 14),
                                                                  chunk(b"data", pcm16([1, 2]))))
    # Neighbours whose float difference rounds past the limit: read where the
    # position's fraction rounds to 1, the interpolation must stay finite.
    near_limit = struct.unpack("<f", struct.pack("<I", 0xFEFFC99F))[0]
    write("offline_audio_source", "float-mono-overflowing-step", riff(fmt(3, 1, 44100, 32), chunk(
        b"data", f32([near_limit, -big] * 400))))
    write("offline_audio_source", "extensible", riff(fmt(0xFFFE, 2, 48000, 16), chunk(b"data", b"\0" * 8)))
    write("offline_audio_source", "two-fmt", riff(fmt(3, 1, 96000, 32), fmt(1, 2, 7999, 16),
                                                  fmt(1, 1, 22050, 16), chunk(b"data", pcm16([9] * 5))))
    # Long enough to cross the first 4096-frame window.
    write("offline_audio_source", "mono16-windows", riff(fmt(1, 1, 48000, 16), chunk(
        b"data", pcm16([(i * 37) % 65536 - 32768 for i in range(4500)]))))
    write("offline_audio_source", "float-stereo", riff(fmt(3, 2, 48000, 32), chunk(
        b"data", f32([math.sin(i / 10.0) for i in range(600)]))))


def packet(frames_samples, time_ms, frames=None):
    count = len(frames_samples) if frames is None else frames
    return struct.pack("<Id", count, time_ms) + b"".join(struct.pack("<ff", l, r) for l, r in frames_samples)


def ramp(first, count):
    return [(float(first + i), -float(first + i)) for i in range(count)]


def pipe_seeds():
    period = 1.0 / 48.0
    t0 = 1000.0
    streams = {
        "continuing": packet(ramp(0, 256), t0) + packet(ramp(256, 256), t0 + 256 * period + 0.5),
        "reanchor": packet(ramp(0, 128), t0) + packet(ramp(128, 128), t0 + 128 * period + 3),
        "discontinuity": packet(ramp(0, 200), t0) + packet([], t0) + packet(ramp(1000, 200), t0 + 1),
        "too-many": packet(ramp(0, 64), t0) + struct.pack("<Id", 1025, t0) + packet(ramp(0, 8), t0),
        "nan-time": packet(ramp(0, 64), t0) + packet(ramp(0, 8), math.nan) + packet(ramp(0, 8), t0),
        "isolated": packet([(0.5, -0.5)], t0) + packet([(0.25, 0.25)], t0 + 10),
        "extremes": packet([(3.4e38, -3.4e38), (-3.4e38, 3.4e38), (math.nan, math.inf), (1e-40, -1e-40)] * 32, t0),
        "cut-short": packet(ramp(0, 100), t0) + packet(ramp(0, 50), t0 + 3)[:-7],
        "late": packet(ramp(0, 512), t0 - 400) + packet(ramp(0, 512), t0 + 400),
    }
    for kind, choice, seed, name in [(0, 3, 1, "continuing"), (1, 4, 2, "reanchor"), (2, 2, 3, "discontinuity"),
                                     (0, 0, 4, "too-many"), (3, 3, 5, "nan-time"), (0x80, 1, 6, "isolated"),
                                     (4, 5, 7, "extremes"), (0, 9, 8, "cut-short"), (1, 15, 9, "late"),
                                     (4, 3, 10, "continuing")]:
        write("pcm_pipe", "%s-%d" % (name, kind), struct.pack("<BBI", kind, choice, seed) + streams[name])


def serialize_seeds():
    def fields(*values):
        return b"\0".join(v if isinstance(v, bytes) else v.encode() for v in values)
    write("serialize_line", "plain", fields("/usr/lib/vst3/Comp.vst3", "0123456789ABCDEF0123456789ABCDEF",
                                           "Comp", "Maker", "1.0.0", "", "key", "value"))
    write("serialize_line", "invalid-utf8", fields(b"/p\xff", b"uid\xc3", b"\xed\xa0\x80", b"\xf4\x90\x80\x80",
                                                  b"\xc0\xaf", b"x", b"\xe2\x82", b"\x80"))
    write("serialize_line", "controls", fields("/p", "u", "tab\tnew\nline\r", "\x01\x1f\x7f", "\"quote\\",
                                              "", "", ""))
    write("serialize_line", "unicode", fields("/p/\u00e9", "u", "\u65e5\u672c", "\U0001F3B9", "\ufeff", "",
                                             "\u2028", "\uffff"))


def string_seeds():
    def utf16(text):
        return text.encode("utf-16-le", "surrogatepass")
    write("string_convert", "ascii", utf16("Gain"))
    write("string_convert", "pair", utf16("\U0001F3B9 Piano \u00e9"))
    write("string_convert", "lone-surrogates", utf16("a\ud800b\udc00c\ud800"))
    write("string_convert", "nul-inside", utf16("Cut\0off"))
    write("string_convert", "unterminated-field", utf16("x" * 130))
    write("string_convert", "utf8-malformed", b"ok \xc3\x28 \xe2\x82 \xf0\x90\x80 \xed\xa0\x80 \xf4\x90\x80\x80 \xc0\xaf")
    write("string_convert", "utf8-127", "\u00e9" * 127)


def parameter_seeds():
    def add(id_, offset, value, wide=False):
        op = 0x80 if wide else 0
        body = struct.pack("<i", offset) if wide else bytes([offset % 16])
        return bytes([op, id_]) + body + struct.pack("<d", value)
    clear = bytes([7, 0])
    write("fixed_parameter_changes", "in-order", add(1, 0, 0.1) + add(1, 5, 0.2) + add(2, 3, 0.3))
    write("fixed_parameter_changes", "out-of-order", add(1, 9, 0.1) + add(1, 2, 0.2) + add(1, 5, 0.3) + add(1, 2, 0.4))
    write("fixed_parameter_changes", "full", b"".join(add(1, i, i / 10.0) for i in range(10)) +
          b"".join(add(i, 0, 0.5) for i in range(6)))
    write("fixed_parameter_changes", "negative-and-huge", add(3, -1, 0.5, True) + add(3, 2**31 - 1, 0.5, True) +
          add(3, 0, math.nan))
    write("fixed_parameter_changes", "clear", add(1, 1, 0.1) + clear + add(2, 1, 0.2))


def graph_seeds():
    def node(id_, kind, **extra):
        return dict(id=id_, kind=kind, **extra)

    def conn(a, b, fc=0, tc=0, **extra):
        return dict({"from": a, "to": b, "fromChannel": fc, "toChannel": tc}, **extra)

    def stereo(a, b, **extra):
        return [conn(a, b, 0, 0, **extra), conn(a, b, 1, 1, **extra)]

    graphs = {
        "chain": {"nodes": [node("in", "pcm"), node("fx", "plugin"), node("out", "bus")],
                  "connections": stereo("in", "fx") + stereo("fx", "out"), "output": "out"},
        "latency": {"nodes": [node("s", "plugin", slot="synth"), node("d", "plugin", slot="delayed"),
                              node("out", "bus", gain=0.5, pan=-0.25)],
                    "connections": stereo("s", "d") + stereo("s", "out") + stereo("d", "out", gain=-4),
                    "output": "out"},
        "mono-file": {"nodes": [node("clip", "pcm", channels=1, filePath="a.wav"), node("w", "plugin", slot="widen"),
                                node("out", "bus")],
                      "connections": [conn("clip", "w"), conn("w", "out", 0, 0), conn("w", "out", 1, 1),
                                      conn("clip", "out", 0, 0, monoToStereo=True),
                                      conn("clip", "out", 1, 1, monoToStereo=True)],
                      "output": "out"},
        "side-chain": {"nodes": [node("clip", "pcm", filePath="ab.wav"), node("sc", "plugin", slot="side"),
                                 node("key", "bus", channels=1), node("out", "bus", solo=True)],
                       "connections": stereo("clip", "sc") + [conn("clip", "key", 0, 0, stereoToMono=True),
                                                               conn("clip", "key", 1, 0, stereoToMono=True),
                                                               dict(conn("key", "sc"), toBus=1)]
                       + stereo("sc", "out", preFader=True), "output": "out"},
        "automation": {"nodes": [node("s", "plugin", slot="synth", automation=[
            {"id": 3, "points": [{"seconds": -0.5, "value": 0}, {"seconds": 0.001, "value": 1},
                                 {"seconds": 0.004, "value": 0.5}]},
            {"id": 4294967297, "points": []}]), node("out", "bus", mute=True)],
            "connections": stereo("s", "out"), "output": "out"},
        "cycle": {"nodes": [node("a", "bus"), node("b", "bus")],
                  "connections": stereo("a", "b") + stereo("b", "a"), "output": "a"},
        "bad": {"nodes": [node("a", "bus", channels=65), node("a", "wave"), {"id": 5}, 7],
                "connections": {}, "output": 3},
        "two-pcm": {"nodes": [node("p", "pcm"), node("q", "pcm", channels=2.9), node("n", "plugin", slot="none")],
                    "connections": [], "output": "n"},
        "wide-bus": {"nodes": [node("p", "pcm"), node("wide", "bus", channels=64, bypass=True)],
                     "connections": [conn("p", "wide", 1, 63, gain=4)], "output": "wide"},
    }
    for name, value in graphs.items():
        write("audio_graph", name, json.dumps(value))


def test_plugin(tag, bundle, name):
    """A descriptor of one of the test classes; the harness resolves the path."""
    return {"format": "vst3", "uid": tag.encode().hex().upper(), "path": bundle + ".vst3", "name": name}


EFFECT = test_plugin("VELLTESTEFFXPROC", "VellTestEffect", "Vell Test Effect")
INSTRUMENT = test_plugin("VELLTESTINSTPROC", "VellTestInstrument", "Vell Test Instrument")
RECORDER = test_plugin("VELLTESTRECUPROC", "VellTestRecorder", "Vell Test Recorder")
QUIRK_MONO = test_plugin("VELLQUIRKMONOOUT", "VellTestQuirks", "Quirk Mono")
NULL_PLUGIN = test_plugin("VELLTESTNULLPROC", "VellTestNull", "Vell Test Null")


def config_state(**config):
    """Base64 of a test-plug-in state: the component length, then key=value lines."""
    text = "".join("%s=%s\n" % (key.replace("_", "."), value) for key, value in config.items()).encode()
    return base64.b64encode(struct.pack("<I", len(text)) + text).decode()


def lines(*requests):
    return "".join((r if isinstance(r, str) else json.dumps(r, separators=(",", ":"))) + "\n" for r in requests)


def session_seeds():
    segment = {"seconds": 0, "quarterNotes": 0, "bpm": 120, "numerator": 4, "denominator": 4}
    graph = {"nodes": [{"id": "fx", "kind": "plugin", "slot": "fx"}, {"id": "synth", "kind": "plugin", "slot": "synth"},
                       {"id": "clip", "kind": "pcm", "filePath": "a.wav"}, {"id": "master", "kind": "bus"}],
             "connections": [{"from": "synth", "to": "fx", "fromChannel": c, "toChannel": c} for c in (0, 1)]
             + [{"from": "fx", "to": "master", "fromChannel": c, "toChannel": c} for c in (0, 1)]
             + [{"from": "clip", "to": "master", "fromChannel": c, "toChannel": c, "gain": 0.5} for c in (0, 1)],
             "output": "master"}
    cases = {
        "basics": lines({"id": 1, "op": "hello"}, {"id": 2, "op": "engine", "action": "poll"},
                        {"id": 3, "op": "Hello"}, {"op": 5}, {"id": "7", "op": "hello"},
                        {"id": 18446744073709551615, "op": "hello"}, {"id": 4, "op": "clock", "pageMs": 1000.5},
                        {"id": 5, "op": "clock", "pageMs": "5"}, {"id": 6, "op": "cancel"},
                        {"id": 7, "op": "engine", "action": "setAudioActive", "payload": {"active": False}},
                        {"id": 8, "op": "engine", "action": "setAudioActive", "payload": {"active": "true"}},
                        {"id": 9, "op": "engine", "action": 5}, {"id": 10, "op": "engine", "payload": []},
                        "not json", "[1,2]", "", {"id": 11, "op": "shutdown"}, {"id": 12, "op": "hello"}),
        "graph": lines({"id": 1, "op": "engine", "action": "graph", "payload": graph},
                       {"id": 2, "op": "engine", "action": "graph", "payload": graph},
                       {"id": 3, "op": "engine", "action": "poll"}, {"id": 4, "op": "clock", "pageMs": 0},
                       {"id": 5, "op": "engine", "action": "graph", "payload": {}},
                       {"id": 6, "op": "engine", "action": "graph",
                        "payload": {"nodes": [{"id": "p", "kind": "pcm"}, {"id": "out", "kind": "bus", "solo": True}],
                                    "connections": [{"from": "p", "to": "out", "fromChannel": 1, "toChannel": 0}],
                                    "output": "out"}},
                       {"id": 7, "op": "unload", "slot": "fx"}, {"id": 8, "op": "engine", "action": "poll"}),
        "slots": lines({"id": 1, "op": "engine", "action": "describe", "payload": {"slot": "fx"}},
                       {"id": 2, "op": "engine", "action": "parameter", "payload": {"slot": "fx", "id": 100, "value": 0.9}},
                       {"id": 3, "op": "engine", "action": "parameter", "payload": {"slot": "fx", "id": 101, "value": 0.5}},
                       {"id": 4, "op": "engine", "action": "poll"},
                       {"id": 5, "op": "engine", "action": "parameter", "payload": {"slot": "fx", "id": -1, "value": 0.5}},
                       {"id": 6, "op": "engine", "action": "parameter", "payload": {"slot": "fx", "id": 4294967296, "value": 1}},
                       {"id": 7, "op": "getState", "slot": "fx"},
                       {"id": 8, "op": "setState", "slot": "fx", "stateBase64": config_state(latency=32, param_102=1)},
                       {"id": 9, "op": "setState", "slot": "synth", "stateBase64": config_state(tail=4294967295)},
                       {"id": 10, "op": "setState", "slot": "fx", "stateBase64": "QUJD"},
                       {"id": 11, "op": "engine", "action": "frobnicate", "payload": {"slot": "fx"}},
                       {"id": 12, "op": "openEditor", "slot": "synth"}, {"id": 13, "op": "closeEditor", "slot": "synth"},
                       {"id": 14, "op": "unload", "slot": "synth"}, {"id": 15, "op": "unload", "slot": "synth"},
                       {"id": 16, "op": "getState", "slot": "synth"}),
        "loads": lines({"id": 1, "op": "load", "slot": "rec", "plugin": RECORDER,
                        "stateBase64": config_state(record=1, failProcessAfter=3)},
                       {"id": 2, "op": "load", "slot": "mono", "plugin": QUIRK_MONO},
                       {"id": 3, "op": "load", "slot": "null", "plugin": NULL_PLUGIN},
                       {"id": 4, "op": "load", "slot": "bad", "plugin": INSTRUMENT,
                        "stateBase64": config_state(failActivate=1)},
                       {"id": 5, "op": "load", "slot": "bad", "plugin": INSTRUMENT,
                        "stateBase64": config_state(refuseState=1)},
                       {"id": 6, "op": "load", "slot": "broken", "plugin": EFFECT,
                        "stateBase64": config_state(failGetState=1, outputChannels=1, inputChannels=0)},
                       {"id": 7, "op": "getState", "slot": "broken"},
                       {"id": 8, "op": "load", "slot": "n", "plugin": {"format": "VST3", "uid": "x", "path": "y"}},
                       {"id": 9, "op": "load", "slot": "", "plugin": EFFECT},
                       {"id": 10, "op": "engine", "action": "parameter",
                        "payload": {"slot": "rec", "id": 40, "value": (1 * 4096 + 8) / 32767}},
                       {"id": 11, "op": "engine", "action": "poll"},
                       {"id": 12, "op": "engine", "action": "parameter",
                        "payload": {"slot": "rec", "id": 40, "value": (2 * 4096 + 1) / 32767}},
                       {"id": 13, "op": "engine", "action": "poll"}, {"id": 14, "op": "getState", "slot": "rec"},
                       {"id": 15, "op": "load", "slot": "fx", "plugin": INSTRUMENT},
                       {"id": 16, "op": "engine", "action": "convertParameter", "payload": {"slot": "fx", "id": 100, "value": 0.25}},
                       {"id": 17, "op": "engine", "action": "convertParameter",
                        "payload": {"slot": "rec", "id": 31, "display": "0.5"}},
                       {"id": 18, "op": "engine", "action": "convertParameter",
                        "payload": {"slot": "broken", "id": 100, "display": "-6 dB", "value": 1}}),
        "transport-midi": lines({"id": 1, "op": "clock", "pageMs": 0},
                                {"id": 2, "op": "transport", "playing": True, "seconds": 0,
                                 "timeline": [segment, dict(segment, seconds=0.01, quarterNotes=0.02, bpm=90)]},
                                {"id": 3, "op": "midi", "slot": "synth",
                                 "events": [{"pageMs": -1e9, "bytes": [144, 60, 100]}, {"pageMs": 1e300, "bytes": [128, 60, 0]},
                                            {"pageMs": 0, "bytes": [176, 64, 127]}]},
                                {"op": "midiNow", "slot": "synth", "bytes": [144, 62, 90]},
                                {"op": "midiNow", "slot": "fx", "bytes": [224, 0, 64]},
                                {"op": "midi", "slot": "synth", "events": [{"pageMs": 1, "bytes": [240, 1, 2]}]},
                                {"id": 4, "op": "engine", "action": "poll"},
                                {"id": 5, "op": "transport", "playing": True, "seconds": -0.5, "rate": 2,
                                 "cycle": {"start": 0, "end": 0.002}, "timeline": [segment]},
                                {"id": 6, "op": "cancel", "slot": "synth"},
                                {"id": 7, "op": "midiNow", "slot": "synth", "bytes": [176, 120, 0]},
                                {"id": 8, "op": "transport", "playing": False, "seconds": 3, "timeline": [segment]},
                                {"id": 9, "op": "clock", "pageMs": 5}, {"id": 10, "op": "transport"},
                                {"id": 11, "op": "midi", "slot": "synth", "events": [5]}),
        "midi-flood": lines(*([{"op": "midi", "slot": "synth",
                                "events": [{"pageMs": -1e9 + i, "bytes": [144 + i % 16, i % 128, 100]} for i in range(256)]}]
                              + [{"id": 1, "op": "engine", "action": "poll"}])),
    }
    for target in ("session_requests", "session_with_plugin"):
        for name, text in cases.items():
            write(target, name, text)


def render_seeds():
    def track(slot, plugin, events=(), **extra):
        return dict({"slot": slot, "plugin": plugin, "events": list(events)}, **extra)

    notes = [{"seconds": 0.001, "bytes": [144, 60, 100]}, {"seconds": 0.05, "bytes": [128, 60, 0]},
             {"seconds": 0.05, "bytes": [144, 64, 90]}, {"seconds": -1, "bytes": [176, 64, 127]},
             {"seconds": 1e300, "bytes": [128, 64, 0]}]
    base = {"sampleRate": 48000, "frames": 4800, "blockSize": 512, "outPath": "/tmp/out.raw"}
    segment = {"seconds": 0, "quarterNotes": 0, "bpm": 120, "numerator": 4, "denominator": 4}
    cases = {
        "instrument": dict(base, tracks=[track("synth", INSTRUMENT, notes)]),
        "two-tracks-routing": dict(base, blockSize=32, tracks=[
            track("synth", INSTRUMENT, notes), track("fx", EFFECT, stateBase64=config_state(latency=100))],
            routing={"nodes": [{"id": "synth", "kind": "plugin", "slot": "synth"},
                               {"id": "fx", "kind": "plugin", "slot": "fx"}, {"id": "master", "kind": "bus"}],
                     "connections": [{"from": "synth", "to": "fx", "fromChannel": c, "toChannel": c} for c in (0, 1)]
                     + [{"from": "fx", "to": "master", "fromChannel": c, "toChannel": c} for c in (0, 1)],
                     "output": "master"}),
        "transport": dict(base, sampleRate=44100, frames=3000, tracks=[track("rec", RECORDER, notes, stateBase64=config_state(record=1))],
                          transport={"playing": True, "seconds": 1, "timeline": [segment, dict(segment, seconds=1.01, quarterNotes=2.02, bpm=60)]}),
        "clip": dict(base, tracks=[track("a", EFFECT)],
                     routing={"nodes": [{"id": "c", "kind": "pcm", "filePath": "clip.wav"}, {"id": "a", "kind": "plugin", "slot": "a"},
                                        {"id": "out", "kind": "bus"}],
                              "connections": [{"from": "c", "to": "a", "fromChannel": 0, "toChannel": 0},
                                              {"from": "a", "to": "out", "fromChannel": 0, "toChannel": 1}],
                              "output": "out"}),
        "same-slot": dict(base, frames=100, tracks=[track("x", INSTRUMENT, notes), track("x", EFFECT)]),
        "failures": dict(base, tracks=[track("f", INSTRUMENT, stateBase64=config_state(failProcessAfter=2))]),
        "wav16": dict(base, outFormat="wav16", tracks=[track("synth", INSTRUMENT, notes)]),
        "wav24-odd-rate": dict(base, outFormat="wav24", sampleRate=44100.5, tracks=[track("synth", INSTRUMENT, notes)]),
        "wav-float": dict(base, outFormat="wav", frames=100, tracks=[track("synth", INSTRUMENT, notes)]),
        "bad-format": dict(base, outFormat="mp3", tracks=[track("synth", INSTRUMENT, notes)]),
        "bad-state": dict(base, tracks=[track("f", INSTRUMENT, stateBase64="not base64!")]),
        "refused-state": dict(base, tracks=[track("f", INSTRUMENT, stateBase64=config_state(refuseState=1))]),
        "bad-events": dict(base, tracks=[track("f", INSTRUMENT, [{"seconds": "0", "bytes": [144, 1, 1]}])]),
        "bad-settings": {"sampleRate": 7999, "frames": 0, "blockSize": 31, "outPath": "", "tracks": []},
        "types": {"sampleRate": "48000", "frames": 1.5, "blockSize": None, "outPath": 5, "tracks": {}},
        "no-slot": dict(base, tracks=[{"plugin": INSTRUMENT}, 7]),
        "bad-plugin": dict(base, tracks=[track("p", {"format": "vst3", "uid": "00", "path": "/usr/lib/x.so"})]),
        "latency-tail": dict(base, frames=2000, tracks=[track("fx", EFFECT, stateBase64=config_state(latency=16384, tail=200000))]),
        "dense-midi": dict(base, frames=1024, blockSize=64, tracks=[
            track("s", INSTRUMENT, [{"seconds": i / 480000.0, "bytes": [144, i % 128, 1 + i % 127]} for i in range(600)])]),
    }
    for name, value in cases.items():
        for target in ("render_request", "render_with_plugin"):
            write(target, name, json.dumps(value))


def plugin_state_seeds():
    def blob(component, controller=b""):
        return struct.pack("<I", len(component)) + component + controller

    def config(**values):
        return "".join("%s=%s\n" % (k.replace("_", "."), v) for k, v in values.items()).encode()

    zam = base64.b64decode("eQAAAF9fZHBmX3Byb2dyYW1fXwAwAF9fZHBmX3BhcmFtZXRlcnNfYmVnaW5fXwBhdHQAMTAAcmVsADgwAGtuADAAcmF0ADQAdGhyADAA"
                           "bWFrADAAc2xldwAxAHNpZGVjaAAwAF9fZHBmX3BhcmFtZXRlcnNfZW5kX18A/gA=")
    cases = {
        "effect-config": (0, blob(config(latency=64, param_100=0.9, param_102=1))),
        "effect-fail-activate": (0, blob(config(failActivate=1))),
        "effect-fail-process": (0, blob(config(failProcessAfter=1, setProcessing="fail"))),
        "effect-refuse": (0, blob(config(refuseState=1))),
        "effect-layout": (0, blob(config(inputChannels=0, outputChannels=8, sidechainChannels=1, sampleSizes="none"))),
        "effect-bad-value": (0, blob(config(latency="-1", param_999=2))),
        "effect-controller": (0, blob(config(silenceFlags=1), b"controller bytes\0report=1\n")),
        "effect-truncated": (0, struct.pack("<I", 100) + b"latency=1\n"),
        "effect-short": (0, b"\x01\x00"),
        "recorder-record": (1, blob(config(record=1, tail=4294967295, param_10=0.5, transportProbe=1))),
        "recorder-after-nul": (1, blob(b"tail=5\n\0VREC\x01\x00\x00\x00garbage")),
        "zam-saved": (2, zam),
        "zam-truncated": (2, zam[:40]),
        "zam-values": (2, zam.replace(b"att\x0010", b"att\x00-1e309").replace(b"rel\x0080", b"rel\x00nan")),
        "zam-empty": (2, blob(b"")),
    }
    for name, (mode, data) in cases.items():
        write("plugin_state", name, bytes([mode]) + data)


if __name__ == "__main__":
    base64_seeds()
    midi_seeds()
    request_seeds()
    transport_seeds()
    wav_seeds()
    pipe_seeds()
    serialize_seeds()
    string_seeds()
    parameter_seeds()
    graph_seeds()
    session_seeds()
    render_seeds()
    plugin_state_seeds()
