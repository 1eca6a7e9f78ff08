#!/usr/bin/env bash
# The commands of the vendor's guide (docs/vendor-guide.md) and of the
# README's quick start, run as written: every ```sh block, in order, each in
# a bash that stops at the first failing command, in a scratch folder that
# holds the source tree (its top-level entries linked) and whose
# build/native and build/win32 are the project's builds. The guide's
# ```cmake blocks marked "example" must stand word for word in the vendor
# example's CMakeLists.txt, which vendor_example_test builds.
# The release builds of the guide (build/release-*) are kept between runs,
# so that a second run only builds what the new keys change.
#   vendor_guide_test.sh NATIVE_BUILD WIN32_BUILD SOURCE_DIR WORK_DIR
set -uo pipefail
native=$(realpath "$1") win32=$(realpath "$2") src=$(realpath "$3") work=$(realpath -m "$4")

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

mkdir -p "$work/build"
find "$work" -mindepth 1 -maxdepth 1 ! -name build -exec rm -rf {} +
find "$work/build" -mindepth 1 -maxdepth 1 ! -name 'release-*' -exec rm -rf {} +
shopt -s nullglob
for entry in "$src"/* "$src"/.[!.]*; do
  name=${entry##*/}
  case $name in build | .git) continue ;; esac
  ln -s "$entry" "$work/$name"
done
ln -s "$native" "$work/build/native"
ln -s "$win32" "$work/build/win32"

# The blocks of a Markdown file whose fence opens with the given info
# string, as files block-1, block-2, ... in the folder given.
blocks() {
  python3 - "$1" "$2" "$3" <<'PY'
import os, sys
path, info, out = sys.argv[1:]
os.makedirs(out, exist_ok=True)
block, count = None, 0
for line in open(path, encoding="utf-8"):
    if block is None and line.rstrip("\n") == "```" + info:
        block = []
    elif block is not None and line.rstrip("\n") == "```":
        count += 1
        with open(os.path.join(out, "block-%d" % count), "w", encoding="utf-8") as f:
            f.write("".join(block))
        block = None
    elif block is not None:
        block.append(line)
print(count)
PY
}

# The sh blocks, in order: the README's quick start, then the guide's.
for doc in README.md docs/vendor-guide.md; do
  dir=$work/.blocks/${doc//\//_}
  count=$(blocks "$src/$doc" sh "$dir")
  [ "$count" -gt 0 ] || fail "$doc has no sh block"
  for ((i = 1; i <= count; i++)); do
    start=$(date +%s)
    if ! (cd "$work" && bash -euo pipefail "$dir/block-$i") >"$dir/block-$i.log" 2>&1; then
      fail "$doc, sh block $i failed:"
      sed 's/^/    /' "$dir/block-$i"
      echo "  its output:"
      sed 's/^/    /' "$dir/block-$i.log"
    else
      echo "$doc, sh block $i: ok ($(($(date +%s) - start)) s)"
    fi
  done
done

# The guide's CMake lines, as the example project holds them.
dir=$work/.blocks/cmake
count=$(blocks "$src/docs/vendor-guide.md" "cmake example" "$dir")
for ((i = 1; i <= count; i++)); do
  python3 - "$dir/block-$i" "$src/examples/vendor/CMakeLists.txt" <<'PY' ||
import sys
block, example = (open(p, encoding="utf-8").read() for p in sys.argv[1:])
sys.exit(0 if block in example else 1)
PY
    fail "the guide's cmake example block $i is not in examples/vendor/CMakeLists.txt: $(cat "$dir/block-$i")"
done

# Every link between the README and the docs leads to a file and, with
# #anchor, to a heading of it (GitHub's anchors: lower case, blanks as '-',
# punctuation dropped).
broken=$(python3 - "$src" <<'PY'
import glob, os, re, sys
src = sys.argv[1]
def anchors(path):
    text = re.sub(r"(?ms)^```.*?^```", "", open(path, encoding="utf-8").read())
    return {re.sub(r"[^\w\- ]", "", h.strip().lower()).replace(" ", "-")
            for h in re.findall(r"(?m)^#+ (.*)$", text)}
for doc in [os.path.join(src, "README.md")] + sorted(glob.glob(os.path.join(src, "docs", "*.md"))):
    for target in re.findall(r"\]\(([^)\s]+)\)", open(doc, encoding="utf-8").read()):
        if re.match(r"[a-z]+:", target):
            continue
        path, _, anchor = target.partition("#")
        path = os.path.normpath(os.path.join(os.path.dirname(doc), path)) if path else doc
        if not os.path.exists(path) or (anchor and anchor not in anchors(path)):
            print(f"{os.path.relpath(doc, src)}: {target}")
PY
)
[ -z "$broken" ] || fail "links that lead nowhere: $broken"

if [ "$failures" -gt 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all blocks ran"
