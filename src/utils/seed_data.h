#pragma once
// Filling the base folder from what ships: a packaged build's data, and a
// source run's first config.yaml and prompts.yaml. Above the settings writer,
// which makes config.yaml; paths stays below both.

namespace qo::paths {

// Copies shipped files into the packaged base directory; a no-op otherwise.
void seed_packaged_data();

// A run from source (and any unpackaged base directory): gives the base
// directory the release's config.yaml and prompts.yaml from its _defaults
// folder when it has none yet, so a fresh checkout starts with settings and
// prompts. Existing files are never touched; a no-op in a packaged build.
void seed_source_run_defaults();

} // namespace qo::paths
