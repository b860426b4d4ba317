// The smallest resident program of this kind: GTK, and one hidden window
// whose web page keeps a timer running, with the web engine set up as the
// program sets it up. idle_memory.py measures it beside the program, as the
// floor that no work of ours can go below while a page must stay alive.
// Prints "ready" once the page has loaded.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

int main(int argc, char** argv)
{
    gtk_init(&argc, &argv);
    webkit_web_context_set_cache_model(webkit_web_context_get_default(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                         if (event == WEBKIT_LOAD_FINISHED) {
                             std::printf("ready\n");
                             std::fflush(stdout);
                         }
                     }),
                     nullptr);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                              "<!DOCTYPE html><title>floor</title><p id=t></p>"
                              "<script>let n = 0; setInterval(() => { t.textContent = ++n; }, 500);</script>",
                              "about:blank");
    gtk_widget_realize(window);
    gtk_main();
    return 0;
}
