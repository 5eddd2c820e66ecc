# Installs the package's two shared libraries: Corvane, the right-censored
# sampler and its building blocks, and CorvaneExt, the extended sampler.
libs <- paste0(c("Corvane", "CorvaneExt"), SHLIB_EXT)
missing <- libs[!file.exists(libs)]
if (length(missing)) stop("not built: ", paste(missing, collapse = ", "))
dest <- file.path(R_PACKAGE_DIR, paste0("libs", R_ARCH))
dir.create(dest, recursive = TRUE, showWarnings = FALSE)
file.copy(libs, dest, overwrite = TRUE)
if (file.exists("symbols.rds")) file.copy("symbols.rds", dest, overwrite = TRUE)
