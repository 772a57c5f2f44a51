import { Alert, Box, Button, Card, CardActions, CardContent, Chip, Stack, Typography } from '@mui/material';
import RefreshRounded from '@mui/icons-material/RefreshRounded';
import { localizeTemplate, type LocalizedTemplate } from '../services/templates';
import { useI18n } from '../frame/appearance';
import { useRouter } from '../frame/router';
import { newToken, templateTransfer } from '../frame/sidebarModel';
import { useTemplates } from '../hooks/templates';
import { PageBody, PageHeader } from './common';

export default function TemplatesPage() {
  const { t, locale } = useI18n();
  const { navigate } = useRouter();
  const { query, reload: refresh } = useTemplates();
  const templates = (query.data ?? []).map((x) => localizeTemplate(x, locale));

  const use = (tpl: LocalizedTemplate) =>
    navigate('diagnosis', { templateId: tpl.id, templateTitle: tpl.title, templatePrompt: tpl.prompt, templateToken: newToken() });

  return (
    <PageBody testId="page-templates">
      <PageHeader
        title={t('templates.title')}
        actions={
          <Button startIcon={<RefreshRounded />} onClick={() => void refresh()}>
            {t('templates.reload')}
          </Button>
        }
      />
      <Typography color="text.secondary" sx={{ mb: 2 }}>
        {t('templates.dragHint')}
      </Typography>
      {query.isError && (
        <Alert
          severity="error"
          sx={{ mb: 2 }}
          action={
            <Button color="inherit" size="small" onClick={() => void refresh()}>
              {t('templates.retry')}
            </Button>
          }
        >
          {t('templates.loadFailed')}
        </Alert>
      )}
      {query.isSuccess && templates.length === 0 && <Typography color="text.secondary">{t('templates.empty')}</Typography>}
      <Box sx={{ display: 'grid', gap: 2, gridTemplateColumns: 'repeat(auto-fill, minmax(280px, 1fr))' }}>
        {templates.map((tpl) => (
          <Card
            key={tpl.id}
            variant="outlined"
            draggable
            data-testid={`template-${tpl.id}`}
            onDragStart={(e) => {
              for (const [type, data] of templateTransfer(tpl)) e.dataTransfer.setData(type, data);
              e.dataTransfer.effectAllowed = 'copy';
            }}
            sx={{ display: 'flex', flexDirection: 'column', cursor: 'grab' }}
          >
            <CardContent sx={{ flex: 1 }}>
              <Typography variant="h6" component="h2">
                {tpl.title}
              </Typography>
              <Typography variant="body2" color="text.secondary" sx={{ my: 1 }}>
                {tpl.description || t('templates.noDescription')}
              </Typography>
              <Stack direction="row" spacing={0.5} sx={{ flexWrap: 'wrap', rowGap: 0.5 }}>
                {tpl.tools.map((tool) => (
                  <Chip key={tool} size="small" variant="outlined" label={tool} />
                ))}
              </Stack>
            </CardContent>
            <CardActions>
              <Button size="small" variant="contained" onClick={() => use(tpl)}>
                {t('templates.use')}
              </Button>
            </CardActions>
          </Card>
        ))}
      </Box>
    </PageBody>
  );
}
