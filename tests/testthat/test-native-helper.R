test_that("logpost_ returns its value to a native caller", {
  # one event: h = 1, H = 1, f = exp(-1), lambda = 1
  v <- native_logpost(1, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1, double(0), double(0), 0,
                      double(0), double(0), 0, 1)
  expect_identical(v, -2 + exp(-1))
})
