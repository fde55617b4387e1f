#!/usr/bin/env bash
# The release mode of install/ApprovedModelSet.cmake: the digest file written from a folder of the
# nine files at their exact release sizes (sparse files of zeros stand in for them), the table
# built from it, and the refusals of a digest file or folder that is not the approved set.
#   approved_model_set_test.sh CMAKE SCRIPT
set -uo pipefail
CMAKE="$1"
SCRIPT="$2"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

NAMES=(face_detection_yunet_2026may.onnx landmark.onnx appearance_feature_extractor.onnx motion_extractor.onnx
       warping_module.onnx spade_generator.onnx stitching.onnx retarget_eye.onnx retarget_lip.onnx)
SIZES=(229738 114666491 3354301 112586012 182208086 343562820 182108 580491 150354)

mkdir -p "$WORK/models"
for i in "${!NAMES[@]}"; do truncate -s "${SIZES[$i]}" "$WORK/models/${NAMES[$i]}"; done

# --- The digest file from the folder --------------------------------------------------------------
"$CMAKE" -DACTION=digest -DMODE=release -DMODEL_DIR="$WORK/models" -DOUTPUT="$WORK/set.sha256" -P "$SCRIPT" ||
  fail "digest of the nine files failed"
expected_lines=""
identity="velmora-model-set-v1"$'\n'
rows=""
for i in "${!NAMES[@]}"; do
  digest="$(sha256sum "$WORK/models/${NAMES[$i]}" | cut -d' ' -f1)"
  expected_lines+="$digest ${SIZES[$i]} ${NAMES[$i]}"$'\n'
  identity+="${NAMES[$i]}"$'\t'"${SIZES[$i]}"$'\t'"$digest"$'\n'
  rows+="    {\"${NAMES[$i]}\", ${SIZES[$i]}ull, \"$digest\"},"$'\n'
done
[ "$(grep -v '^#' "$WORK/set.sha256")"$'\n' == "$expected_lines" ] ||
  fail "digest file differs from sha256sum and the sizes: $(cat "$WORK/set.sha256")"

# --- The table from the digest file ---------------------------------------------------------------
"$CMAKE" -DACTION=table -DMODE=release -DDIGEST_FILE="$WORK/set.sha256" -DOUTPUT="$WORK/table.inc" -P "$SCRIPT" ||
  fail "table of the release set failed"
table="$(cat "$WORK/table.inc" 2>/dev/null)"
[[ "$table" == *"constexpr CompiledModelRow kCompiledModelRows[] = {"$'\n'"$rows};"* ]] ||
  fail "table rows are not the nine in order: $table"
set_digest="$(printf '%s' "$identity" | sha256sum | cut -d' ' -f1)"
[[ "$table" == *"kCompiledModelSetSha256[] = \"$set_digest\";"* ]] || fail "model-set digest is not $set_digest"
[[ "$table" == *"kCompiledModelSetSynthetic = false;"* ]] || fail "a release table says synthetic"

# --- Refusals -------------------------------------------------------------------------------------
# expect_refusal WHAT MESSAGE ARGS...: the script fails, naming what is wrong, and writes nothing
# (CMake wraps its messages: blanks and line ends count as one blank).
expect_refusal() {
  local what="$1" message="$2"
  shift 2
  rm -f "$WORK/out"
  local output
  if output="$("$CMAKE" "$@" -DOUTPUT="$WORK/out" -P "$SCRIPT" 2>&1)"; then
    fail "$what: accepted"
  elif output="$(printf '%s' "$output" | tr -s ' \n' '  ')" && [[ "$output" != *"$message"* ]]; then
    fail "$what: says '$output', not '$message'"
  fi
  [ -e "$WORK/out" ] && fail "$what: wrote $WORK/out"
}
good="$(grep -v '^#' "$WORK/set.sha256")"
printf '%s\n' "$good" | grep -v ' landmark.onnx$' >"$WORK/missing.sha256"
printf '%s\n%s\n' "$good" "$(printf '%s\n' "$good" | grep ' stitching.onnx$')" >"$WORK/twice.sha256"
printf '%s\n' "$good" | sed 's/ 580491 retarget_eye.onnx$/ 580492 retarget_eye.onnx/' >"$WORK/size.sha256"
expect_refusal "a name missing" "landmark.onnx is missing from $WORK/missing.sha256" \
  -DACTION=table -DMODE=release -DDIGEST_FILE="$WORK/missing.sha256"
expect_refusal "a name twice" "stitching.onnx is listed twice" \
  -DACTION=table -DMODE=release -DDIGEST_FILE="$WORK/twice.sha256"
expect_refusal "a size that differs" "retarget_eye.onnx has size 580492, the approved file has 580491 bytes" \
  -DACTION=table -DMODE=release -DDIGEST_FILE="$WORK/size.sha256"

# The digest action refuses a folder that is not the set, naming the file.
rm "$WORK/models/retarget_lip.onnx"
expect_refusal "a file missing from the folder" "$WORK/models/retarget_lip.onnx is missing" \
  -DACTION=digest -DMODE=release -DMODEL_DIR="$WORK/models"
truncate -s 150355 "$WORK/models/retarget_lip.onnx"
expect_refusal "a file of another size in the folder" \
  "$WORK/models/retarget_lip.onnx has 150355 bytes, the approved file has 150354" \
  -DACTION=digest -DMODE=release -DMODEL_DIR="$WORK/models"

if [ "$failures" -ne 0 ]; then
  echo "approved_model_set_test: $failures failure(s)" >&2
  exit 1
fi
echo "approved_model_set_test: passed"
