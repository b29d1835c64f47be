#!/usr/bin/env bash
# Writes the seed corpus under fuzz/corpus/: small documents, and audio of a
# generated tone made by ffmpeg, so no seed comes from outside. Found
# reproducers are added beside the seeds by hand and are kept when this runs.
set -euo pipefail
cd "$(dirname "$0")/corpus"

seed() {  # seed TARGET NAME TEXT
  mkdir -p "$1"
  printf '%s' "$3" >"$1/seed-$2"
}
# seed_byte TARGET NAME BYTE TEXT: the first byte picks the target's road.
seed_byte() {
  mkdir -p "$1"
  { printf "\\x$3"; printf '%s' "$4"; } >"$1/seed-$2"
}

payload='{"source":"rekordbox","productName":"rekordbox","productVersion":"6.8.5","tracks":[{"rekordboxId":"1","title":"Opener","artist":"A","album":null,"remixer":null,"label":null,"genre":"House","year":2020,"durationMs":240000,"sampleRate":44100,"bpm":124.0,"key":"Am","playCount":3,"location":{"volumeKey":"letter:E","relPath":"Music/opener.wav"},"grid":[{"atMs":120,"bpm":124.0,"beat":1}],"cues":[{"kind":"hot","slot":0,"positionMs":120.0,"lengthMs":null,"color":"#FF0000","label":"Drop"},{"kind":"loop","slot":1,"positionMs":500.5,"lengthMs":1935.5,"color":null,"label":null}]},{"rekordboxId":"2","title":"Closer","durationMs":180000,"location":{"volumeKey":"name:FUZZ","relPath":"b.mp3"}}],"playlists":[{"name":"Sets","kind":"folder","children":[{"name":"Friday","kind":"list","children":[],"tracks":[{"rekordboxId":"1"},{"rekordboxId":"2"},{"rekordboxId":"9"}]}],"tracks":[]}]}'
array_payload='["rekordbox",null,null,[["7","T","A",null,null,null,"Techno",null,1000,48000,140.5,"F#m",0,null,[],[["memory",null,0.0,null,null,null]]]],[["L","list",[],[["7"]]]]]'

seed collection object "$payload"
seed collection array "$array_payload"
seed collection empty '{"source":"x","tracks":[],"playlists":[]}'

seed request stats '{"cmd":"library_stats","args":{}}'
seed request import "{\"cmd\":\"import_collection\",\"args\":{\"payload\":$payload}}"
seed request search '{"cmd":"search_tracks","args":{"query":"open house","afterTitle":null,"afterId":null,"limit":50}}'
seed request smart '{"cmd":"create_smart_playlist","args":{"name":"Warm","criteria":{"text":"deep","bpmMin":120,"bpmMax":126.5,"energyMin":3,"energyMax":7,"key":"Am","genre":"House","unprepped":false,"neverPlayed":true,"missingFiles":null}}}'
seed request plan '{"cmd":"save_set_plan_items","args":{"planId":1,"items":[{"trackId":1,"deck":0,"startMs":0,"gainDb":0.0,"eqLowDb":-3.5,"eqMidDb":0.0,"eqHighDb":1.0}]}}'
seed request deck '{"cmd":"seek_deck","args":{"deck":1,"positionMs":1500}}'
seed request load '{"cmd":"load_track","args":{"deck":0,"trackId":1}}'
seed request scan '{"cmd":"scan_library","args":{}}'
seed request noargs '{"cmd":"deck_status"}'

seed_byte command_args stats 00 '{}'
seed_byte command_args ids 05 '{"trackId":1,"deck":1,"crateId":2,"planId":1,"limit":10,"name":"x"}'
seed_byte command_args bytes 85 ''

seed_byte smart_criteria object 00 '{"text":"deep","bpmMin":120,"bpmMax":126.5,"energyMin":3,"energyMax":7,"key":"Am","genre":"House","unprepped":true,"neverPlayed":false,"missingFiles":null}'
seed_byte smart_criteria array 00 '["a b",null,130,null,null,"C",null,null,true,null]'
seed_byte smart_criteria stored 01 '{"text":"deep","bpmMin":120.0,"bpmMax":null,"energyMin":null,"energyMax":8,"key":null,"genre":null,"unprepped":null,"neverPlayed":null,"missingFiles":true}'
seed_byte smart_criteria stored-space 01 ' {"text":"%_\\u00e9"} '
seed_byte smart_criteria stored-bom 01 $'\xEF\xBB\xBF[1, "x"]'

seed set_plan_items objects '[{"trackId":1,"deck":0,"startMs":0,"gainDb":0.0,"eqLowDb":-3.5,"eqMidDb":0.0,"eqHighDb":1.0},{"trackId":2,"deck":1,"startMs":180000,"gainDb":-1.5,"eqLowDb":0,"eqMidDb":0,"eqHighDb":0}]'
seed set_plan_items arrays '[[3,0,0,0.0,0.0,0.0,0.0],[3,1,5000,2.0,-26.0,6.0,0.5]]'
seed set_plan_items empty '[]'

# Waveform: two stored blobs (version byte then levels), and a short tone.
mkdir -p waveform
printf '\x00\x04\x01\x10\x20\x30\x01\x40\x50\x60\x70\x80\x90' >waveform/seed-blobs
printf '\x22\x03\x01\x02\x03abcdef' >waveform/seed-text
python3 - <<'PY'
import math, struct
rate = 400
frames = rate * 2
samples = []
for i in range(frames):
    v = 0.5 * math.sin(2 * math.pi * 55 * i / rate)
    samples += [v, -v]
with open("waveform/seed-samples", "wb") as f:
    f.write(b"\x01" + struct.pack("<I", rate) + struct.pack("<%df" % len(samples), *samples))
PY

# Decode: 1.1 s of a tone at 8 kHz in each format the scan reads. The first byte
# is the extension index the target uses: mp3 flac m4a wav aiff ogg.
mkdir -p decode
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
i=0
for ext in mp3 flac m4a wav aiff ogg; do
  case $ext in
    mp3) codec=(-c:a libmp3lame -b:a 32k) ;;
    m4a) codec=(-c:a aac -b:a 24k) ;;
    ogg) codec=(-c:a libvorbis -q:a 0) ;;
    *) codec=() ;;
  esac
  ffmpeg -loglevel error -y -f lavfi -i "sine=frequency=440:sample_rate=8000:duration=1.1" \
    -ac 1 "${codec[@]}" -map_metadata -1 -fflags +bitexact "$tmp/tone.$ext"
  { printf "\\x0$i"; cat "$tmp/tone.$ext"; } >"decode/seed-$ext"
  i=$((i + 1))
done

# The same Ogg Vorbis with its three header packets repeated at the start of
# its first audio page, as some libVorbis 1.3.1 files have them: FFmpeg refuses
# such a file, the reference decoder reads it.
python3 - "$tmp/tone.ogg" decode/seed-ogg-repeated-headers <<'PY'
import struct, sys

def crc(data):
    r = 0
    for b in data:
        r ^= b << 24
        for _ in range(8):
            r = ((r << 1) ^ 0x04C11DB7) & 0xFFFFFFFF if r & 0x80000000 else (r << 1) & 0xFFFFFFFF
    return r

def pages(d):
    pos = 0
    while pos < len(d):
        n = d[pos + 26]
        lacing = list(d[pos + 27:pos + 27 + n])
        end = pos + 27 + n + sum(lacing)
        yield d[pos:pos + 27], lacing, d[pos + 27 + n:end]
        pos = end

def packets(lacing, body):
    out, start, size = [], 0, 0
    for v in lacing:
        size += v
        if v < 255:
            out.append(body[start:start + size])
            start, size = start + size, 0
    return out

def lace(packet):
    return [255] * (len(packet) // 255) + [len(packet) % 255]

d = open(sys.argv[1], "rb").read()
ps = list(pages(d))
headers = packets(ps[0][1], ps[0][2]) + packets(ps[1][1], ps[1][2])
assert len(headers) == 3 and all(h[1:7] == b"vorbis" for h in headers)
head, lacing, body = ps[2]
extra = sum((lace(h) for h in headers), [])
head = bytearray(head)
head[26] = len(extra) + len(lacing)
assert head[26] < 256
page = bytearray(head) + bytes(extra + lacing) + b"".join(headers) + body
page[22:26] = b"\0\0\0\0"
page[22:26] = struct.pack("<I", crc(page))
out = b"".join(h + bytes(l) + b for h, l, b in ps[:2]) + bytes(page)
out += b"".join(h + bytes(l) + b for h, l, b in ps[3:])
open(sys.argv[2], "wb").write(b"\x05" + out)
PY
