/*
 * Binds the Descriptor, Manifest and IndexManifest records to JSON through per-type field tables,
 * and decodes manifests and indexes from a reader. Each JsonFields overload builds its table once
 * in a function-local static and returns a reference to it, so the JSON layer can pick the table
 * by overload on a pointer of the record type. The table order is the order in which keys are
 * written, so it fixes the exact bytes, and therefore the digest, of every written document.
 */
#include "quarrystack/image/manifest.h"

#include "platform/json/bind.h"

namespace quarrystack::image {

namespace json = platform::json;
using json::Field;
using json::OmitEmpty;

const json::Fields<Descriptor>& JsonFields(const Descriptor*) {
  // OmitEmpty keys are dropped when the member is empty or absent, but mediaType, size and digest
  // are always written, so a default Descriptor writes as {"mediaType":"","size":0,"digest":":"}.
  static const json::Fields<Descriptor> f{"Descriptor",
                                          {
                                              Field("mediaType", &Descriptor::media_type),
                                              Field("size", &Descriptor::size),
                                              Field("digest", &Descriptor::digest),
                                              Field("data", &Descriptor::data, OmitEmpty),
                                              Field("urls", &Descriptor::urls, OmitEmpty),
                                              Field("annotations", &Descriptor::annotations, OmitEmpty),
                                              Field("platform", &Descriptor::platform, OmitEmpty),
                                              Field("artifactType", &Descriptor::artifact_type, OmitEmpty),
                                          }};
  return f;
}

const json::Fields<Manifest>& JsonFields(const Manifest*) {
  // layers has no OmitEmpty, so an absent list is written as null and a present empty one as [],
  // keeping the header's distinction.
  static const json::Fields<Manifest> f{"Manifest",
                                        {
                                            Field("schemaVersion", &Manifest::schema_version),
                                            Field("mediaType", &Manifest::media_type, OmitEmpty),
                                            Field("config", &Manifest::config),
                                            Field("layers", &Manifest::layers),
                                            Field("annotations", &Manifest::annotations, OmitEmpty),
                                            Field("subject", &Manifest::subject, OmitEmpty),
                                        }};
  return f;
}

const json::Fields<IndexManifest>& JsonFields(const IndexManifest*) {
  static const json::Fields<IndexManifest> f{"IndexManifest",
                                             {
                                                 Field("schemaVersion", &IndexManifest::schema_version),
                                                 Field("mediaType", &IndexManifest::media_type, OmitEmpty),
                                                 Field("manifests", &IndexManifest::manifests),
                                                 Field("annotations", &IndexManifest::annotations, OmitEmpty),
                                                 Field("subject", &IndexManifest::subject, OmitEmpty),
                                             }};
  return f;
}

platform::Result<Manifest> ParseManifest(platform::io::Reader& r) {
  Manifest m;
  // Decode stops after the first JSON value, ignores unknown keys and matches key names ignoring
  // case, as the reading tests check.
  PW_TRY(json::Decode(r, m));
  return m;
}

platform::Result<IndexManifest> ParseIndexManifest(platform::io::Reader& r) {
  IndexManifest m;
  PW_TRY(json::Decode(r, m));
  return m;
}

}  // namespace quarrystack::image
