#include "quarrystack/image/manifest.h"

#include "platform/json/bind.h"

namespace quarrystack::image {

namespace json = platform::json;
using json::Field;
using json::OmitEmpty;

const json::Fields<Descriptor>& JsonFields(const Descriptor*) {
  static const json::Fields<Descriptor> f{"Descriptor",
                                          {
                                              Field("mediaType", &Descriptor::MediaType),
                                              Field("size", &Descriptor::Size),
                                              Field("digest", &Descriptor::Digest),
                                              Field("data", &Descriptor::Data, OmitEmpty),
                                              Field("urls", &Descriptor::URLs, OmitEmpty),
                                              Field("annotations", &Descriptor::Annotations, OmitEmpty),
                                              Field("platform", &Descriptor::Platform, OmitEmpty),
                                              Field("artifactType", &Descriptor::ArtifactType, OmitEmpty),
                                          }};
  return f;
}

const json::Fields<Manifest>& JsonFields(const Manifest*) {
  static const json::Fields<Manifest> f{"Manifest",
                                        {
                                            Field("schemaVersion", &Manifest::SchemaVersion),
                                            Field("mediaType", &Manifest::MediaType, OmitEmpty),
                                            Field("config", &Manifest::Config),
                                            Field("layers", &Manifest::Layers),
                                            Field("annotations", &Manifest::Annotations, OmitEmpty),
                                            Field("subject", &Manifest::Subject, OmitEmpty),
                                        }};
  return f;
}

const json::Fields<IndexManifest>& JsonFields(const IndexManifest*) {
  static const json::Fields<IndexManifest> f{"IndexManifest",
                                             {
                                                 Field("schemaVersion", &IndexManifest::SchemaVersion),
                                                 Field("mediaType", &IndexManifest::MediaType, OmitEmpty),
                                                 Field("manifests", &IndexManifest::Manifests),
                                                 Field("annotations", &IndexManifest::Annotations, OmitEmpty),
                                                 Field("subject", &IndexManifest::Subject, OmitEmpty),
                                             }};
  return f;
}

platform::Result<Manifest> ParseManifest(platform::io::Reader& r) {
  Manifest m;
  PW_TRY(json::Decode(r, m));
  return m;
}

platform::Result<IndexManifest> ParseIndexManifest(platform::io::Reader& r) {
  IndexManifest m;
  PW_TRY(json::Decode(r, m));
  return m;
}

}  // namespace quarrystack::image
