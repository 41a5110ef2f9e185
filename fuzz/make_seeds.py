#!/usr/bin/python3
"""Writes the seed corpora under fuzz/corpus/<target>/ from the project's own fixtures.

Usage: make_seeds.py <fixture folder of a normal build, e.g. build/fixtures>

Seeds stay small (a few KiB): libFuzzer's default input limit follows the largest seed.
Regression inputs found by fuzzing are added by hand beside them and never regenerated.
corpus/settings_store/ is not written here: its seeds are the store file the program writes on a
first start (SORVI_FUZZ_KEEP_SCRATCH=1 keeps the settings target's folder) and variants of it
(an older record, an API key in the clear, a binding to migrate, values that do not read).
"""
import gzip
import io
import json
import os
import struct
import subprocess
import sys
import tarfile
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
FIXTURES = sys.argv[1]


def put(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data.encode() if isinstance(data, str) else data)


def read(path):
    with open(path, "rb") as f:
        return f.read()


# ---- hotkey: binding texts of both grammars
for i, text in enumerate([
        "option+space", "command_left+shift+k", "Shift+CmdLeft+Space", "ctrl+shift+k", "ctrl+numpad +",
        "fn", "alt+;", "super+page up", "control + esc", "command_right", "ctrl+alt+shift+super+f20",
        "shift+numpad 5", "option_right+mouse_x1", "KeypadEnter", "İ+ctrl"]):
    put("hotkey", f"seed-{i:02d}", text)

# ---- instance_message: the length-prefixed JSON of a second launch, and a bare body
for i, launch in enumerate([
        {"argv": ["/usr/bin/sorvi", "--toggle-transcription"], "cwd": "/home/user"},
        {"argv": ["/usr/bin/sorvi"], "cwd": "/"},
        {"argv": [], "cwd": ""}]):
    body = json.dumps(launch).encode()
    put("instance_message", f"seed-{i:02d}", struct.pack(">I", len(body)) + body)
put("instance_message", "seed-body", json.dumps({"argv": ["a", "ünï"], "cwd": "/tmp"}))

# ---- audio_file: the shipped short sounds, and a short tone in the other containers
put("audio_file", "pop_start.wav", read(os.path.join(SOURCE, "resources/sounds/pop_start.wav")))
with tempfile.TemporaryDirectory() as tmp:
    for ext, args in [("mp3", ["-b:a", "32k"]), ("flac", []), ("ogg", ["-c:a", "libvorbis", "-q:a", "0"]),
                      ("m4a", ["-c:a", "aac", "-b:a", "24k"]), ("webm", ["-c:a", "libopus", "-b:a", "16k"]),
                      ("aac", ["-c:a", "aac", "-b:a", "24k"]), ("s16.wav", ["-ac", "2", "-c:a", "pcm_s16le"])]:
        out = os.path.join(tmp, "tone." + ext)
        subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=0.1",
                        "-ar", "8000", *args, out], check=True)
        put("audio_file", "tone." + ext, read(out))

# ---- model_archive: the download tests' archives, as plain tar (the target compresses them)
with tempfile.TemporaryDirectory() as tmp:
    outside = os.path.join(tmp, "outside")
    os.makedirs(outside)
    subprocess.run([sys.executable, os.path.join(SOURCE, "tests/support/model_archives.py"), tmp, outside],
                   check=True)
    for name in sorted(os.listdir(tmp)):
        if not name.endswith(".tar.gz"):
            continue
        data = read(os.path.join(tmp, name))
        if name in ("corrupt.tar.gz", "bomb.tar.gz", "many_entries.tar.gz"):
            # As they are: the gzip layer itself is the point, or the plain tar would be megabytes.
            put("model_archive", name, data)
        else:
            # Without the record padding: the entries and the two closing blocks are enough.
            tar = gzip.decompress(data).rstrip(b"\0")
            tar += bytes(-len(tar) % 512 + 1024)
            put("model_archive", name[:-3], tar)

# ---- engine_metadata: configuration, token tables and metadata of the engine fixtures
engines = os.path.join(FIXTURES, "engines")
put("engine_metadata", "streaming_config.json", read(os.path.join(engines, "moonshine_streaming/streaming_config.json")))
put("engine_metadata", "tokenizer.bin", read(os.path.join(engines, "moonshine_streaming/tokenizer.bin")))
put("engine_metadata", "tokenizer.json", read(os.path.join(engines, "moonshine/tokenizer.json")))
put("engine_metadata", "parakeet-vocab.txt", read(os.path.join(engines, "parakeet/vocab.txt")))
put("engine_metadata", "sense-voice-tokens.txt", read(os.path.join(engines, "sense_voice/tokens.txt"))[:2048])
for variant in ("sense_voice", "sense_voice_nano"):
    import onnx
    model = onnx.load(os.path.join(engines, variant, "model.onnx"), load_external_data=False)
    lines = "\n".join(f"{p.key}={p.value}" for p in model.metadata_props)
    put("engine_metadata", f"{variant}-metadata.txt", lines[:4096])
# The Whisper fixture's header, hyper-parameters and the start of its mel filters.
put("engine_metadata", "whisper-head.bin", read(os.path.join(FIXTURES, "whisper/ggml-tiny-random.bin"))[:4096])

# ---- hub_listing: listings of the repository, then file bodies, cut at NUL bytes
root = [{"type": "directory", "path": "Encoder.mlmodelc"},
        {"type": "file", "path": "parakeet_vocab.json", "size": 20},
        {"type": "file", "path": "config.json", "size": 2}]
encoder = [{"type": "file", "path": "Encoder.mlmodelc/coremldata.bin", "size": 4},
           {"type": "directory", "path": "Encoder.mlmodelc/weights"}]
weights = [{"type": "file", "path": "Encoder.mlmodelc/weights/weight.bin", "size": 3}]
put("hub_listing", "repository",
    b"\0".join([json.dumps(root).encode(), json.dumps(encoder).encode(), json.dumps(weights).encode(),
                b"bin!", b"w00", b'{"0": "a", "1": "b"}', b"{}"]))
put("hub_listing", "vocabulary.json",
    read(os.path.join(FIXTURES, "kestrowave/parakeet-tdt-0.6b-v3-coreml/parakeet_vocab.json"))[:4096])
put("hub_listing", "escaping", json.dumps([{"type": "file", "path": "../x", "size": 1}]))
# A file whose body runs past the size its listing gives.
put("hub_listing", "longer_than_listed",
    b"\0".join([json.dumps([{"type": "directory", "path": "Encoder.mlmodelc"},
                            {"type": "file", "path": "config.json", "size": 2}]).encode(),
                json.dumps([{"type": "file", "path": "Encoder.mlmodelc/coremldata.bin", "size": 4}]).encode(),
                b"bin!" * 64, b"{}"]))

# ---- command_dispatcher: one call of every command with plausible arguments
bindings = read(os.path.join(SOURCE, "frontend/src/bindings.ts")).decode()
import re
samples = {"string": '"transcribe"', "boolean": "true", "number": "1", "string[]": '["Kubernetes"]',
           "string | null": "null", "number | null": "null"}
for m in re.finditer(r'async (\w+)\(([^)]*)\)[^{]*\{\s*(?:return )?[^"]*"(\w+)"', bindings):
    params, command = m.group(2), m.group(3)
    args = {}
    for p in filter(None, [p.strip() for p in params.split(",")]):
        name, _, kind = p.partition(":")
        args[name.strip()] = json.loads(samples.get(kind.strip(), '"x"'))
    put("command_dispatcher", command, command + "\n" + json.dumps(args))
put("command_dispatcher", "bytes-payload", "get_app_settings\n\x00\x01")
