#!/usr/bin/env python3
"""Fails when a source folder includes a folder it must not: every arrow between src/ folders points one
way (app -> tester -> api -> gateways, config, market_analysis -> common), so no two folders include each
other and the lower layers never learn of the program that composes them."""
import pathlib
import re
import sys

# What each folder of src/ may include besides itself. A new folder must be added here to be built.
ALLOWED = {
    "common": set(),
    "net": {"common"},
    "market_analysis": {"common"},
    "config": {"common"},
    "alerts": {"common", "config"},
    "history": {"common", "market_analysis"},
    "gateways": {"common", "config", "market_analysis"},
    "guard": {"common", "config", "gateways"},
    "trade_management": {"common", "gateways", "market_analysis"},
    "terminal_sim": {"common", "config", "gateways", "market_analysis"},
    "terminal_link": {"common", "config", "gateways", "net"},
    "api": {"alerts", "common", "config", "gateways", "guard", "market_analysis", "trade_management"},
    "tester": {"api", "common", "config", "gateways", "guard", "history", "market_analysis", "terminal_sim",
               "trade_management"},
    "optimizer": {"api", "common", "config", "gateways", "guard", "history", "market_analysis", "terminal_sim",
                  "tester", "trade_management"},
    "app": {"alerts", "api", "common", "config", "gateways", "guard", "history", "market_analysis", "net",
            "optimizer", "terminal_link", "terminal_sim", "tester", "trade_management"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_0-9]+)/')


def main(src: pathlib.Path) -> int:
    faults = []
    for folder in sorted(p for p in src.iterdir() if p.is_dir()):
        name = folder.name
        if name not in ALLOWED:
            faults.append(f"{folder}: folder unknown to the include check (add it to ALLOWED)")
            continue
        for source in sorted(folder.rglob("*")):
            if source.suffix not in {".h", ".cc", ".inc"}:
                continue
            for number, line in enumerate(source.read_text(encoding="utf-8").splitlines(), 1):
                match = INCLUDE.match(line)
                if match and match.group(1) != name and match.group(1) not in ALLOWED[name]:
                    faults.append(f"{source}:{number}: {name} must not include {match.group(1)}/ ({line.strip()})")
    for fault in faults:
        print(fault)
    print(f"include arrows: {len(faults)} wrong" if faults else "include arrows: all point one way")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parents[2] / "src")))
