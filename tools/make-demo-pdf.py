#!/usr/bin/env python3
"""Writes the demo library's small PDF book (demo/Books/Home Safety Handbook.pdf).

The PDF is committed; run this again only after changing the text below.
Plain PDF 1.4, one Helvetica text block per page, no dependencies.
"""
import sys
import textwrap

TITLE = "Home Safety Handbook"
PAGES = [
    ("Your emergency kit",
     "Keep one kit for the whole household in a place everyone knows, such as a closet near the main door. "
     "Pack water for three days, at least four litres per person per day, and food that needs no cooking: "
     "canned beans, crackers, peanut butter, dried fruit and a manual can opener. Add a torch and a "
     "battery radio with spare batteries, a first aid kit, a whistle to call for help, dust masks, "
     "plastic sheeting and tape, moist towelettes and rubbish bags for sanitation, and a wrench to turn "
     "off the gas. Keep copies of identity papers and a list of phone numbers in a waterproof bag. "
     "Check the kit twice a year: replace food and water past their dates and batteries that have "
     "gone flat. Each adult should also carry a small kit at work and in the car."),
    ("Carbon monoxide and generators",
     "Carbon monoxide is a gas with no colour and no smell. It comes from anything that burns fuel: "
     "generators, camping stoves, charcoal grills, gas heaters and car engines. Never run a generator "
     "or a grill inside the house, in a garage, or near an open window, even with the doors open. "
     "Place a generator outdoors at least six metres from the house, with the exhaust pointing away. "
     "Early signs of poisoning are headache, dizziness, weakness, nausea and confusion; several people "
     "or pets feeling ill at once is a warning. Get everyone into fresh air at once and call for "
     "medical help. Fit a battery carbon monoxide alarm on every floor and near bedrooms, and test "
     "it every month."),
    ("Fire safety at home",
     "Smoke alarms halve the risk of dying in a house fire. Fit one on every floor and test it monthly. "
     "Plan two ways out of every room and agree a meeting place outside. If a fire starts, get out, "
     "stay out and call for help from outside. Crawl low under smoke, where the air is cleaner. "
     "Feel a closed door with the back of your hand before opening it; if it is hot, use the other way out. "
     "A small pan fire can be smothered with a lid or a damp cloth; never throw water on burning oil. "
     "If your clothes catch fire: stop, drop to the ground, cover your face and roll. Cool a burn under "
     "cool running water for twenty minutes."),
    ("Keeping warm without heating",
     "When the heating fails in winter, choose one room to live in, ideally a small one on the sunny "
     "side, and close the doors to the others. Hang blankets over windows at night and open curtains "
     "to the sun by day. Dress in several loose layers with a hat, and keep dry: wet clothes lose "
     "warmth fast. Eat regular meals and drink warm sweet drinks. Sleep together under several "
     "blankets. Watch for hypothermia: shivering, slurred speech, clumsiness and drowsiness. Warm a "
     "cold person slowly with blankets and body heat, and give warm drinks only if they are awake "
     "and can swallow."),
]


def esc(s):
    return s.replace("\\", "\\\\").replace("(", "\\(").replace(")", "\\)")


def page_stream(heading, body, number):
    lines = ["BT", "/F1 18 Tf", "72 740 Td", "(%s) Tj" % esc(heading), "/F1 11 Tf", "0 -30 Td", "14 TL"]
    for line in textwrap.wrap(body, 88):
        lines.append("(%s) '" % esc(line))
    lines.append("ET")
    lines.append("BT /F1 9 Tf 300 40 Td (%d) Tj ET" % number)
    return "\n".join(lines).encode("latin-1")


def main(path):
    objs = []
    n = len(PAGES)
    kids = " ".join("%d 0 R" % (4 + 2 * i) for i in range(n))
    objs.append(b"<< /Type /Catalog /Pages 2 0 R >>")
    objs.append(("<< /Type /Pages /Kids [%s] /Count %d >>" % (kids, n)).encode())
    objs.append(b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>")
    for i, (heading, body) in enumerate(PAGES):
        stream = page_stream(heading, body, i + 1)
        objs.append(("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
                     "/Contents %d 0 R >>" % (5 + 2 * i)).encode())
        objs.append(b"<< /Length %d >>\nstream\n" % len(stream) + stream + b"\nendstream")
    objs.append(("<< /Title (%s) /Producer (Fernhold demo) >>" % esc(TITLE)).encode())
    out = bytearray(b"%PDF-1.4\n")
    offsets = []
    for i, o in enumerate(objs):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % (i + 1) + o + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1)
    for off in offsets:
        out += b"%010d 00000 n \n" % off
    out += b"trailer\n<< /Size %d /Root 1 0 R /Info %d 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objs) + 1, len(objs), xref)
    with open(path, "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "demo/Books/Home Safety Handbook.pdf")
