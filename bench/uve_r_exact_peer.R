# R's UVE procedure at the sizes of BM_UveRExact (bench/uve_selection_bench.cpp): R = 50
# resamples of the first m = 64 rows of sample(80), 100 features plus 100 uniform noise
# columns, plsr(ncomp = 10, method = "oscorespls", validation = "LOO", scale = FALSE),
# PRESS -> which.min, coef. Prints the median of three timed runs (start-up excluded).
#
# Run on one thread: OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 Rscript bench/uve_r_exact_peer.R
suppressMessages(library(pls))

R <- 50; n <- 80; p <- 100; K <- 10; m <- 64
set.seed(3)
bands <- sapply(0:5, function(b) exp(-0.5 * ((0:(p - 1) - (0.1 + 0.15 * b) * p) / (0.05 * p))^2))
conc <- matrix(runif(n * 6), n, 6)
X <- conc %*% t(bands) + 0.01 * matrix(runif(n * p) - 0.5, n, p)
y <- as.vector(conc %*% (runif(6) - 0.5)) + 0.01 * (runif(n) - 0.5)

uve_r <- function(seed) {
  RNGkind("Mersenne-Twister", "Inversion", "Rejection")
  set.seed(seed)
  Xa <- cbind(X, matrix(runif(n * p), n, p))
  B <- matrix(0, R, 2 * p)
  for (r in 1:R) {
    tr <- sample(n)[1:m]
    Xt <- Xa[tr, , drop = FALSE]
    yt <- y[tr]
    fit <- plsr(yt ~ Xt, ncomp = K, method = "oscorespls", validation = "LOO", scale = FALSE)
    B[r, ] <- coef(fit, ncomp = which.min(fit$validation$PRESS[1, ]))[, 1, 1]
  }
  s <- colMeans(B) / apply(B, 2, sd)
  s[is.na(s)] <- 0
  s
}

times <- sapply(1:3, function(i) system.time(uve_r(42))[["elapsed"]])
cat(sprintf("R UVE (R=%d, n=%d, p=%d, K=%d): median %.3f s over 3 runs\n", R, n, p, K, median(times)))
