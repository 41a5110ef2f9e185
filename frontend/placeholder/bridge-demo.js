// Calls one command through the native bridge and shows its reply.
document.getElementById("show-data-dir").addEventListener("click", async () => {
  const out = document.getElementById("data-dir");
  try {
    out.textContent = await window.__SORVI__.invoke("get_app_dir_path", {});
  } catch (e) {
    out.textContent = "Error: " + e;
  }
});
