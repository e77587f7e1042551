#!/usr/bin/python3
"""Picture models for the plant identifier's tests and benchmark, made with
PyTorch (Debian's python3-torch), and the same network run by PyTorch as the
reference the program is held against.

  model.py make OUT.bin [--layers N] [--heads H] [--seed S]
      A model file of the identifier's format ("BIOCLIP1"): a CLIP ViT-B/16
      picture network with random weights (N blocks, H heads), its weight
      matrices quantised to 8 bits a row at a time.
  model.py embed MODEL.bin PREPARED.f32 OUT.f32 [--threads N]
      Reads a model file back (weights widened from their 8 bits) and writes
      the embedding PyTorch computes for a prepared picture (3 x 224 x 224
      float32 values, as the program prepares them).
  model.py bench MODEL.bin PREPARED.f32 [--threads N] [--rounds N]
      The time PyTorch takes for one embedding (the median of several after
      a first run) and its peak memory while it runs, above what the process
      held before reading the model: "embed_s S peak_mb M".
  model.py resize PICTURE OUT.u8
      The picture's shorter side scaled to 224 by Pillow's antialiased
      bicubic resize and its centre 224 x 224 cut: 3 x 224 x 224 bytes, one
      colour plane after another.
"""
import argparse
import json
import struct
import sys

import numpy as np

SIDE, PATCH, GRID, TOKENS, WIDTH, HIDDEN, EMBED = 224, 16, 14, 197, 768, 3072, 512


def tensors(layers):
    """The network's tensors: name -> (shape, is_matrix)."""
    t = {
        "conv1.weight": ((WIDTH, WIDTH), True),
        "class_embedding": ((WIDTH,), False),
        "positional_embedding": ((TOKENS, WIDTH), False),
        "ln_pre.weight": ((WIDTH,), False),
        "ln_pre.bias": ((WIDTH,), False),
    }
    for b in range(layers):
        p = "transformer.resblocks.%d." % b
        t.update({
            p + "ln_1.weight": ((WIDTH,), False),
            p + "ln_1.bias": ((WIDTH,), False),
            p + "attn.in_proj_weight": ((3 * WIDTH, WIDTH), True),
            p + "attn.in_proj_bias": ((3 * WIDTH,), False),
            p + "attn.out_proj.weight": ((WIDTH, WIDTH), True),
            p + "attn.out_proj.bias": ((WIDTH,), False),
            p + "ln_2.weight": ((WIDTH,), False),
            p + "ln_2.bias": ((WIDTH,), False),
            p + "mlp.c_fc.weight": ((HIDDEN, WIDTH), True),
            p + "mlp.c_fc.bias": ((HIDDEN,), False),
            p + "mlp.c_proj.weight": ((WIDTH, HIDDEN), True),
            p + "mlp.c_proj.bias": ((WIDTH,), False),
        })
    t.update({
        "ln_post.weight": ((WIDTH,), False),
        "ln_post.bias": ((WIDTH,), False),
        "proj": ((EMBED, WIDTH), True),
    })
    return t


def make(out, layers, heads, seed):
    rng = np.random.default_rng(seed)
    header = {"Image": SIDE, "Patch": PATCH, "Width": WIDTH, "Layers": layers, "Heads": heads, "Embed": EMBED,
              "Mean": [0.48145466, 0.4578275, 0.40821073], "Std": [0.26862954, 0.26130258, 0.27577711],
              "logit_scale": 100.0, "Tensors": []}
    data = bytearray()
    for name, (shape, matrix) in tensors(layers).items():
        if matrix:
            std = 0.02 if name != "proj" else WIDTH ** -0.5
            w = rng.normal(0, std, shape).astype(np.float32)
            scale = np.maximum(np.abs(w).max(axis=1) / 127, 1e-12).astype(np.float32)
            q = np.clip(np.rint(w / scale[:, None]), -127, 127).astype(np.int8)
            raw = scale.astype("<f4").tobytes() + q.tobytes()
            entry = {"Name": name, "Dtype": "q8", "Shape": list(shape)}
        else:
            if name.endswith(".weight"):  # layer-norm gains
                v = 1 + rng.normal(0, 0.1, shape)
            elif name == "class_embedding" or name == "positional_embedding":
                v = rng.normal(0, 0.5, shape)
            else:
                v = rng.normal(0, 0.02, shape)
            raw = v.astype("<f4").tobytes()
            entry = {"Name": name, "Dtype": "f32", "Shape": list(shape)}
        while len(data) % 16:
            data.append(0)
        entry.update({"Offset": len(data), "Size": len(raw)})
        data += raw
        header["Tensors"].append(entry)
    head = json.dumps(header).encode()
    with open(out, "wb") as f:
        f.write(b"BIOCLIP1" + struct.pack("<I", len(head)) + head + bytes(data))


def load(path):
    import torch
    blob = open(path, "rb").read()
    (n,) = struct.unpack("<I", blob[8:12])
    header = json.loads(blob[12:12 + n])
    data = blob[12 + n:]
    w = {}
    for t in header["Tensors"]:
        raw = data[t["Offset"]:t["Offset"] + t["Size"]]
        if t["Dtype"] == "q8":
            rows, cols = t["Shape"][0], t["Shape"][1]
            scale = np.frombuffer(raw[:rows * 4], dtype="<f4")
            q = np.frombuffer(raw[rows * 4:], dtype=np.int8).reshape(rows, cols)
            w[t["Name"]] = torch.from_numpy((q.astype(np.float32) * scale[:, None]).astype(np.float32))
        else:
            w[t["Name"]] = torch.from_numpy(np.frombuffer(raw, dtype="<f4").copy())
    return header, w


def network(header, w, pix):
    import torch
    heads = header["Heads"]
    d = WIDTH // heads
    with torch.no_grad():
        patches = pix.reshape(3, GRID, PATCH, GRID, PATCH).permute(1, 3, 0, 2, 4).reshape(GRID * GRID, WIDTH)
        x = patches @ w["conv1.weight"].T
        x = torch.cat([w["class_embedding"][None], x]) + w["positional_embedding"].reshape(TOKENS, WIDTH)
        ln = lambda v, p: torch.nn.functional.layer_norm(v, (WIDTH,), w[p + ".weight"], w[p + ".bias"], 1e-5)
        x = ln(x, "ln_pre")
        for b in range(header["Layers"]):
            p = "transformer.resblocks.%d." % b
            h = ln(x, p + "ln_1")
            qkv = h @ w[p + "attn.in_proj_weight"].T + w[p + "attn.in_proj_bias"]
            q, k, v = (qkv[:, i * WIDTH:(i + 1) * WIDTH].reshape(TOKENS, heads, d).transpose(0, 1) for i in range(3))
            att = torch.softmax(q @ k.transpose(1, 2) / d ** 0.5, dim=-1) @ v
            att = att.transpose(0, 1).reshape(TOKENS, WIDTH)
            x = x + att @ w[p + "attn.out_proj.weight"].T + w[p + "attn.out_proj.bias"]
            h = ln(x, p + "ln_2") @ w[p + "mlp.c_fc.weight"].T + w[p + "mlp.c_fc.bias"]
            h = torch.nn.functional.gelu(h)
            x = x + h @ w[p + "mlp.c_proj.weight"].T + w[p + "mlp.c_proj.bias"]
        e = ln(x[0], "ln_post") @ w["proj"].T
        return e / e.norm()


def prepared_picture(prepared):
    import torch
    return torch.from_numpy(np.fromfile(prepared, dtype="<f4").reshape(3, SIDE, SIDE))


def embed(model, prepared, out, threads):
    import torch
    torch.set_num_threads(threads)
    header, w = load(model)
    network(header, w, prepared_picture(prepared)).numpy().astype("<f4").tofile(out)


def status_mib(key):
    for line in open("/proc/self/status"):
        if line.startswith(key):
            return int(line.split()[1]) / 1024
    return 0


def bench(model, prepared, threads, rounds):
    import time
    import torch
    torch.set_num_threads(threads)
    pix = prepared_picture(prepared)
    network({"Heads": 12, "Layers": 0}, {k: torch.zeros(s) for k, (s, _) in tensors(0).items()}, pix)
    base = status_mib("VmRSS:")
    header, w = load(model)
    network(header, w, pix)
    # The peak while the loaded model runs (what reading the file took
    # before is left out, in PyTorch's favour).
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    times = []
    for _ in range(rounds):
        t = time.perf_counter()
        network(header, w, pix)
        times.append(time.perf_counter() - t)
    times.sort()
    print("embed_s %.4f peak_mb %.1f" % (times[len(times) // 2], status_mib("VmHWM:") - base))


def resize(picture, out):
    from PIL import Image
    im = Image.open(picture).convert("RGB")
    wid, hei = im.size
    if hei < wid:
        size = (SIDE * wid // hei, SIDE)
    else:
        size = (SIDE, SIDE * hei // wid)
    if size != im.size:
        im = im.resize(size, Image.BICUBIC, reducing_gap=None)
    top, left = round((size[1] - SIDE) / 2), round((size[0] - SIDE) / 2)
    im = im.crop((left, top, left + SIDE, top + SIDE))
    np.asarray(im, dtype=np.uint8).transpose(2, 0, 1).tofile(out)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="what", required=True)
    m = sub.add_parser("make")
    m.add_argument("out")
    m.add_argument("--layers", type=int, default=12)
    m.add_argument("--heads", type=int, default=12)
    m.add_argument("--seed", type=int, default=1)
    e = sub.add_parser("embed")
    e.add_argument("model")
    e.add_argument("prepared")
    e.add_argument("out")
    e.add_argument("--threads", type=int, default=1)
    b = sub.add_parser("bench")
    b.add_argument("model")
    b.add_argument("prepared")
    b.add_argument("--threads", type=int, default=2)
    b.add_argument("--rounds", type=int, default=5)
    r = sub.add_parser("resize")
    r.add_argument("picture")
    r.add_argument("out")
    a = ap.parse_args()
    if a.what == "make":
        make(a.out, a.layers, a.heads, a.seed)
    elif a.what == "embed":
        embed(a.model, a.prepared, a.out, a.threads)
    elif a.what == "bench":
        bench(a.model, a.prepared, a.threads, a.rounds)
    else:
        resize(a.picture, a.out)


if __name__ == "__main__":
    sys.exit(main())
