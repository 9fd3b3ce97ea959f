// Items per second through the JSON encoder and decoder for one batch of 1000 handed-out or posted items.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "scanner/cmd/quillon/base64.h"
#include "scanner/cmd/quillon/wire.h"

namespace quillon::cmd {
namespace {

// Times JSON and Base64 work over one synthetic batch whose fields derive from the item index, so
// every run sees the same data. The JSON benchmarks prepare their input before the timed loop;
// encoders clear and refill one string, while decoders fill a new object on each pass. Each
// benchmark ends by giving report the byte count of a single pass, which it scales by the
// iteration count.
constexpr int kBatch = 1000;

// A security descriptor as the file system renders it: owner, group and a handful of inherited entries.
std::string aclText(int i) {
  // The remainder gives seven owners, ending in 1000 to 1006, so descriptors repeat across the
  // batch.
  return "O:S-1-5-21-3623811015-3361044348-30300820-" + std::to_string(1000 + i % 7) +
         "G:S-1-5-21-3623811015-3361044348-30300820-513D:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)"
         "(A;ID;FA;;;S-1-5-21-3623811015-3361044348-30300820-1001)(A;ID;0x1200a9;;;BU),7";
}

std::vector<UploadItem> makeBatch() {
  // Backslashes need escaping in JSON, and two of the folders also hold multi-byte UTF-8 text.
  const char* folders[] = {"Users\\alice\\Documents\\Projects\\2021\\Q3 Budget & Forecast",
                           "Users\\bob\\AppData\\Roaming\\Mozilla\\Firefox\\Profiles\\x1y2z3.default",
                           "Users\\M\xc3\xbcller\\Bilder\\Urlaub 2019",
                           "Data\\Shared\\\xe6\x96\x87\xe6\xa1\xa3\\Archive"};
  std::vector<UploadItem> batch;
  batch.reserve(kBatch);
  for (int i = 0; i < kBatch; ++i) {
    UploadItem it;
    // Item 4, for example, lands in the first folder as file-4.docx; multiples of 3 become .jpg.
    // DiskPath below is built from this value, so it must be set first.
    it.ServerPath = std::string(folders[i % 4]) + "\\file-" + std::to_string(i) + (i % 3 ? ".docx" : ".jpg");
    it.DiskPath = "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy12\\" + it.ServerPath;
    it.ChangeType = i % 5 ? "Modified" : "Added";
    Stat st;
    st.MTime = 1614834367 + i;
    // Every tenth item is a directory, 100 in all; Mode and MDAttr below follow this flag.
    st.IsDir = i % 10 == 0;
    st.Mode = st.IsDir ? 040777 : 0100666;
    st.Size = int64_t{12345} * i;
    st.Ino = int64_t{1125899906842624} + i;
    // Twenty equal bytes encode to 28 characters. The cast keeps only the low byte, so items 0 and
    // 256 share a sum.
    st.ACLSum = encodeByte(std::string(20, static_cast<char>(i)));
    st.ACL = encodeByte(aclText(i));
    st.MDAttr = st.IsDir ? 16 : 32;
    it.Stat = std::move(st);
    batch.push_back(std::move(it));
  }
  return batch;
}

std::vector<InputItem> toInputs(const std::vector<UploadItem>& batch) {
  std::vector<InputItem> in;
  in.reserve(batch.size());
  for (const auto& it : batch) in.push_back({it.ServerPath, "Update", it.Stat});
  return in;
}

// Takes the bytes of one pass, not a running total, because the multiplication by iterations
// happens here.
void report(benchmark::State& state, size_t bytes) {
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_EncodeChangesReply(benchmark::State& state) {
  const auto batch = makeBatch();
  std::string body;
  for (auto _ : state) {
    body.clear();
    writeResponse(body, ReplyCode::Success, ReplyMessage::Success, batch).IgnoreError();
    benchmark::DoNotOptimize(body.data());
  }
  // Since body is cleared on every pass, its size here is that of one reply.
  report(state, body.size());
}
BENCHMARK(BM_EncodeChangesReply);

void BM_DecodeChangesReply(benchmark::State& state) {
  std::string body;
  writeResponse(body, ReplyCode::Success, ReplyMessage::Success, makeBatch()).IgnoreError();
  for (auto _ : state) {
    RestOutput out;
    if (auto err = readRequest(body, out); !err.ok()) state.SkipWithError(err.message().c_str());
    benchmark::DoNotOptimize(out.Result.data());
  }
  report(state, body.size());
}
BENCHMARK(BM_DecodeChangesReply);

void BM_EncodeCommitList(benchmark::State& state) {
  const auto inputs = toInputs(makeBatch());
  std::string body;
  for (auto _ : state) {
    body.clear();
    encodeJSON(body, inputs).IgnoreError();
    benchmark::DoNotOptimize(body.data());
  }
  report(state, body.size());
}
BENCHMARK(BM_EncodeCommitList);

void BM_DecodeCommitList(benchmark::State& state) {
  std::string body;
  encodeJSON(body, toInputs(makeBatch())).IgnoreError();
  for (auto _ : state) {
    std::vector<InputItem> items;
    if (auto err = readRequest(body, items); !err.ok()) state.SkipWithError(err.message().c_str());
    benchmark::DoNotOptimize(items.data());
  }
  report(state, body.size());
}
BENCHMARK(BM_DecodeCommitList);

// The commit task decodes every posted aclsum; the result pipeline encodes every ACL.
void BM_Base64ACLs(benchmark::State& state) {
  std::vector<std::string> acls;
  for (int i = 0; i < kBatch; ++i) acls.push_back(aclText(i));
  size_t bytes = 0;
  for (auto _ : state) {
    // Restarted on each pass; otherwise report would multiply an already accumulated sum.
    bytes = 0;
    for (const auto& a : acls) {
      auto back = decodeStr(encodeByte(a));
      // Counts decoded bytes, not the longer Base64 text, though both directions are timed.
      bytes += back->size();
      benchmark::DoNotOptimize(back);
    }
  }
  report(state, bytes);
}
BENCHMARK(BM_Base64ACLs);

}  // namespace
}  // namespace quillon::cmd
