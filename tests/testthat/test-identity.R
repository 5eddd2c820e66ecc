# The draws of small fixed-length fits of every kind of data, to the last
# bit: a redesign of the sampler or of the front end's calls must leave
# them as they are.  The digests were taken from the build these fits were
# first run on (x86-64, glibc); a change of them is a change of every chain
# and needs a reason.  The fits run in a fresh process, where the library's
# acceptance stream starts from its load-time state, as in a user's session.

test_that("fits of every kind of data keep their draws to the last bit", {
  skip_on_cran()
  digests <- c(right = "99cf392a5a252065d75d60633cfbdb00",
               entry = "9ffdbc32c373d5fadf94b9ddf765c483",
               interval = "e486e317f4e8b00bfc55e4b44b81db96",
               bhazard = "dd254d039b3e21d568873088821f9cfc",
               # a US-style table's year now changes on the birthday, as
               # survival::survexp() reads it
               ratetable = "1d18e91831672b9b8f497c3f1f6a5823")
  helper <- normalizePath(testthat::test_path("helper-identity.R"))
  got <- run_in_child(c(sprintf("source(%s)", deparse(helper)),
                        "result <- vapply(identity_fits(), identity_digest, '')"))
  for (k in names(digests)) expect_identical(got[[k]], digests[[k]], info = k)
})

test_that("large fits on the grouped, fast and extended engines keep their draws to the last bit", {
  skip_on_cran()
  # the same build as above; tuning learns the block covariances and the
  # joint moves on these (24 000 rows)
  digests <- c(grouped = "2357258b6cf390e56675b109dd41ef25",
               fast = "046fd08777bc1702dfc344d4fcf83a7b",
               entry_large = "0946db638035da8874d2bfbf50487fd4")
  helper <- normalizePath(testthat::test_path("helper-identity.R"))
  got <- run_in_child(c(sprintf("source(%s)", deparse(helper)),
                        "result <- vapply(identity_large_fits(), identity_digest, '')"),
                      timeout = 300)
  for (k in names(digests)) expect_identical(got[[k]], digests[[k]], info = k)
})
