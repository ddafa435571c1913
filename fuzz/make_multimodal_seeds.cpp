// Writes the seeds of the multimodal fuzz targets: the fitted pipeline's "QMXF" and the fitted
// classifier's "QMXC" under the targets' fixed recipe, plus a version with ABI minor 18.
// Not part of the build; compile it by hand against the objects of a sanitizer build, e.g.
//   g++ -std=c++20 -fsanitize=address,undefined -Iinclude -Isrc -Ifuzz fuzz/make_multimodal_seeds.cpp
//       $(find build/test/CMakeFiles/virazo_objects.dir -name '*.o') -o /tmp/multimodal_seeds
//   /tmp/multimodal_seeds fuzz/corpus
#include <cstdio>
#include <fstream>
#include <string>

#include "multimodal_fuzz_support.hpp"

namespace {

void write(const std::string& dir, const std::string& name, const multimodal_fuzz::Bytes& b) {
  std::ofstream(dir + "/" + name, std::ios::binary).write(reinterpret_cast<const char*>(b.data()),
                                                           static_cast<std::streamsize>(b.size()));
}

multimodal_fuzz::Bytes minor_18(multimodal_fuzz::Bytes b) {
  b[12] = 18;
  return multimodal_fuzz::sealed(b.data(), b.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string root = argv[1];
  auto& f = multimodal_fuzz::fixture();
  auto& s = f.sources;
  qmx_context_s* ctx = multimodal_fuzz::context();
  qmx_multimodal_pipeline_s* p = nullptr;
  qmx_multimodal_classifier_s* c = nullptr;
  const auto y = s.y_view();
  if (qmx_multimodal_pipeline_create(ctx, &f.recipe, &p) != QMX_STATUS_OK ||
      qmx_multimodal_pipeline_fit(ctx, p, 3, s.views, &y) != QMX_STATUS_OK ||
      qmx_multimodal_classifier_create(ctx, &f.classifier_recipe, &c) != QMX_STATUS_OK ||
      qmx_multimodal_classifier_fit(ctx, c, 3, s.views, s.labels.data(), s.rows) != QMX_STATUS_OK) {
    std::fprintf(stderr, "%s\n", qmx_context_last_error(ctx));
    return 1;
  }
  const auto qmxf = multimodal_fuzz::export_bytes<multimodal_fuzz::PipelineOps>(ctx, p);
  const auto qmxc = multimodal_fuzz::export_bytes<multimodal_fuzz::ClassifierOps>(ctx, c);
  for (const char* t : {"decode", "round_trip"}) {
    write(root + "/multimodal_pipeline_" + t, "fitted", qmxf);
    write(root + "/multimodal_pipeline_" + t, "abi_minor_18", minor_18(qmxf));
    write(root + "/multimodal_classifier_" + t, "fitted", qmxc);
    write(root + "/multimodal_classifier_" + t, "abi_minor_18", minor_18(qmxc));
  }
  qmx_multimodal_pipeline_destroy(p);
  qmx_multimodal_classifier_destroy(c);
  qmx_context_destroy(ctx);
  return 0;
}
